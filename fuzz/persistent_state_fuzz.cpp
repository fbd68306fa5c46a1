// The state file reader on any bytes: it never crashes, every failure has a text, and whatever it accepts
// writes back to bytes that read to an equal state (so no value is read that the writer cannot keep).
#include <span>

#include "codec/msgpack/record_writer.hpp"
#include "fuzz_entry.hpp"
#include "state/state_reader.hpp"

using namespace tessaly;

TESSALY_FUZZ_ENTRY(data, size) {
  const auto state = state::decode_persistent_state(std::span<const std::uint8_t>(data, size));
  if (!state) {
    TESSALY_FUZZ_CHECK(!state.error().text().empty());
    return 0;
  }
  codec::msgpack::Writer writer(codec::msgpack::RecordForm::Array);
  TESSALY_FUZZ_CHECK(codec::msgpack::write_persistent_state_msgpack(writer, *state).has_value());
  const auto again = state::decode_persistent_state(writer.bytes());
  TESSALY_FUZZ_CHECK(again.has_value());
  TESSALY_FUZZ_CHECK(*again == *state);
  return 0;
}
