/*
 * Finds the program's configuration folder and writes the state into it, encoding in memory first
 * and replacing the file in one step.
 */
#include "state/state_file.hpp"

#include "codec/msgpack/record_writer.hpp"
#include "core/atomic_file.hpp"
#include "core/folders.hpp"

namespace tessaly::state {

Result<std::filesystem::path> app_data_dir() {
  return TESSALY_TRY(core::known_folder(core::KnownFolder::ConfigHome)) / core::kProductFolder;
}

Result<void> save_persistent_state(const config::PersistentState& state) {
  return save_persistent_state_in(TESSALY_TRY(app_data_dir()), state);
}

Result<void> save_persistent_state_in(const std::filesystem::path& data_dir, const config::PersistentState& state) {
  std::error_code ec;
  // A failed look also counts as missing; creating the folder then gives the error that is
  // reported. An existing folder is left as it is.
  if (!std::filesystem::exists(data_dir, ec)) {
    ec = core::create_private_directories(data_dir);
    if (ec) return std::unexpected(Error::io(ec));
  }
  codec::msgpack::Writer writer(codec::msgpack::RecordForm::Array);
  // An encoding error returns here, before the file is touched, though the folder may already have
  // been created.
  TESSALY_TRY(codec::msgpack::write_persistent_state_msgpack(writer, state));
  return core::write_file_atomically(data_dir / kStateFileName, writer.bytes());
}

}  // namespace tessaly::state
