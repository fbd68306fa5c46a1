/*
 * Builds complete JSON documents as strings for the persisted state, its partial form, the default
 * configurations and a keybind, all through write_document.
 */
#include "codec/json/record_writer.hpp"

namespace tessaly::codec::json {
namespace {

constexpr std::size_t kInitialCapacity = 128;

template <class R>
Result<std::string> write_document(const R& record) {
  std::string out;
  out.reserve(kInitialCapacity);
  // A failed write leaves half a document in `out`, which is local, so callers get only the error.
  TESSALY_TRY(write_record(out, record));
  return out;
}

}  // namespace

Error invalid_path_error() { return Error::json(GeneralError("path contains invalid UTF-8 characters")); }

Result<std::string> write_state_json(const config::PersistentState& state) { return write_document(state); }

Result<std::string> write_partial_state_json(const config::PartialPersistentState& state) {
  return write_document(state);
}

Result<std::string> write_default_configs_json(const config::DefaultConfigs& defaults) {
  return write_document(defaults);
}

std::string write_keybind_json(const config::Keybind& keybind) {
  // A keybind holds no path, so nothing can fail.
  return *write_document(keybind);
}

}  // namespace tessaly::codec::json
