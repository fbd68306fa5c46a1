// The JSON reader and writer of the scan records, instantiated once for every caller.
#include "codec/json/reader.hpp"
#include "codec/json/record_writer.hpp"

namespace tessaly::codec::json {

TESSALY_SCAN_TYPES(TESSALY_JSON_READ_RECORD_INSTANCE, TESSALY_JSON_READ_INSTANCE)
TESSALY_SCAN_TYPES(TESSALY_JSON_WRITE_RECORD_INSTANCE, TESSALY_JSON_WRITE_INSTANCE)

}  // namespace tessaly::codec::json
