// The MessagePack reader and writer of the scan records, instantiated once for every caller.
#include "codec/msgpack/engine.hpp"
#include "codec/msgpack/record_writer.hpp"

namespace tessaly::codec::msgpack {

TESSALY_SCAN_TYPES(TESSALY_MSGPACK_READ_INSTANCE, TESSALY_MSGPACK_READ_INSTANCE)
TESSALY_SCAN_TYPES(TESSALY_MSGPACK_WRITE_RECORD_INSTANCE, TESSALY_MSGPACK_WRITE_INSTANCE)

}  // namespace tessaly::codec::msgpack
