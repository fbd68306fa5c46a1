#pragma once

// The argument of the page's `set_state`: a partial state whose every member, and every member of its
// censor and scan configurations, may be left out or null; hot keys, debug and instance settings are
// whole, the window coordinates partial. Reading changes nothing; merging is the command's.

#include <nlohmann/json.hpp>

#include "config/records.hpp"
#include "core/error.hpp"

namespace tessaly::codec::json {

// The error is Error::json; its source (a GeneralError) holds the one message without a field path that
// the command puts into its reply.
Result<config::PartialPersistentState> partial_persistent_state_from_json_value(const nlohmann::json& value);

}  // namespace tessaly::codec::json
