// The JSON reader and writer of the hot key, debug, instance and window records, instantiated once for every caller.
#include "codec/json/reader.hpp"
#include "codec/json/record_writer.hpp"

namespace tessaly::codec::json {

TESSALY_SETTINGS_TYPES(TESSALY_JSON_READ_RECORD_INSTANCE, TESSALY_JSON_READ_INSTANCE)
TESSALY_SETTINGS_TYPES(TESSALY_JSON_WRITE_RECORD_INSTANCE, TESSALY_JSON_WRITE_INSTANCE)

}  // namespace tessaly::codec::json
