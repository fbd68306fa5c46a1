/*
 * Wraps the reader's template in a plain function, so callers need not include reader.hpp
 * themselves.
 */
#include "codec/json/read_partial_state.hpp"

#include "codec/json/reader.hpp"

namespace tessaly::codec::json {

Result<config::PartialPersistentState> partial_persistent_state_from_json_value(const nlohmann::json& value) {
  return from_json_value<config::PartialPersistentState>(value);
}

}  // namespace tessaly::codec::json
