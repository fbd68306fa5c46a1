#pragma once

// The MessagePack writer: every value in its shortest form, appended to a growable buffer. Records are
// arrays of their fields (the state file) or maps keyed by field name (pack and font files); the
// generic record writer over the field tables is codec/msgpack/record_writer.hpp.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace tessaly::codec::msgpack {

enum class RecordForm : std::uint8_t { Array, Map };

class Writer {
 public:
  explicit Writer(RecordForm form) : form_(form) {}

  RecordForm record_form() const { return form_; }
  const std::vector<std::uint8_t>& bytes() const { return out_; }
  std::vector<std::uint8_t> take_bytes() && { return std::move(out_); }

  Result<void> write_array_len(std::uint32_t count);
  Result<void> write_map_len(std::uint32_t count);
  // The header of a record of `field_count` fields in the writer's form.
  Result<void> write_record_len(std::uint32_t field_count);
  Result<void> write_str(std::string_view text);
  Result<void> write_bin(std::span<const std::byte> bytes);
  Result<void> write_uint(std::uint32_t value);
  Result<void> write_sint(std::int32_t value);
  Result<void> write_f32(float value);
  Result<void> write_bool(bool value);
  Result<void> write_nil();

 private:
  Result<void> append(std::span<const std::uint8_t> bytes);
  Result<void> write_marker_and(std::uint8_t marker, std::uint32_t value, std::size_t width);

  RecordForm form_;
  std::vector<std::uint8_t> out_;
};

}  // namespace tessaly::codec::msgpack
