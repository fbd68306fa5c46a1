/*
 * Encodes single values as a marker byte plus a big-endian number, and for texts and byte strings
 * a payload after that. The public methods choose the narrowest marker that holds the value or
 * length, and all output passes through `append`, which turns allocation failures into error
 * results. Array and map headers only announce a count, so the caller must follow them with
 * exactly that many elements or key-value pairs. A failed call can leave earlier bytes in the
 * buffer.
 */
#include "codec/msgpack/writer.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <new>
#include <stdexcept>

namespace tessaly::codec::msgpack {
namespace {

Error out_of_memory_error() {
  return Error::message_pack_encode(
      GeneralError("invalid value write: error while writing multi-byte MessagePack value",
                   std::make_shared<IoError>(std::make_error_code(std::errc::not_enough_memory), "out of memory")));
}

Error length_error(std::size_t length) {
  return Error::message_pack_encode(
      GeneralError("invalid value write: length " + std::to_string(length) + " does not fit in 32 bits"));
}

}  // namespace

// Growth at least doubles the capacity, so a long run of small writes stays cheap: with capacity 8
// and 6 bytes stored, adding 5 needs 11 and reserves 16.
Result<void> Writer::append(std::span<const std::uint8_t> bytes) {
  try {
    const std::size_t needed = out_.size() + bytes.size();
    if (needed > out_.capacity()) out_.reserve(std::max({out_.capacity() * 2, needed, std::size_t{8}}));
    out_.insert(out_.end(), bytes.begin(), bytes.end());
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory_error());
  } catch (const std::length_error&) {
    // `reserve` throws this when the request exceeds the vector's maximum size; it is reported the
    // same way as a failed allocation.
    return std::unexpected(out_of_memory_error());
  }
  return {};
}

// The marker, then `width` bytes of `value`, big-endian.
Result<void> Writer::write_marker_and(std::uint8_t marker, std::uint32_t value, std::size_t width) {
  std::uint8_t buf[5] = {marker};
  for (std::size_t i = 0; i < width; ++i) buf[1 + i] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
  return append({buf, 1 + width});
}

Result<void> Writer::write_array_len(std::uint32_t count) {
  if (count < 16) return write_marker_and(static_cast<std::uint8_t>(0x90 | count), 0, 0);
  if (count <= 0xFFFF) return write_marker_and(0xdc, count, 2);
  return write_marker_and(0xdd, count, 4);
}

Result<void> Writer::write_map_len(std::uint32_t count) {
  if (count < 16) return write_marker_and(static_cast<std::uint8_t>(0x80 | count), 0, 0);
  if (count <= 0xFFFF) return write_marker_and(0xde, count, 2);
  return write_marker_and(0xdf, count, 4);
}

Result<void> Writer::write_record_len(std::uint32_t field_count) {
  return form_ == RecordForm::Array ? write_array_len(field_count) : write_map_len(field_count);
}

// Lengths count bytes, not characters. Marker and payload are appended separately, so a failure in
// the second append leaves a header without its text.
Result<void> Writer::write_str(std::string_view text) {
  const std::size_t n = text.size();
  if (n > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(length_error(n));
  const auto len = static_cast<std::uint32_t>(n);
  if (n < 32) {
    TESSALY_TRY(write_marker_and(static_cast<std::uint8_t>(0xa0 | len), 0, 0));
  } else if (n <= 0xFF) {
    TESSALY_TRY(write_marker_and(0xd9, len, 1));
  } else if (n <= 0xFFFF) {
    TESSALY_TRY(write_marker_and(0xda, len, 2));
  } else {
    TESSALY_TRY(write_marker_and(0xdb, len, 4));
  }
  return append({reinterpret_cast<const std::uint8_t*>(text.data()), n});
}

Result<void> Writer::write_bin(std::span<const std::byte> bytes) {
  const std::size_t n = bytes.size();
  if (n > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(length_error(n));
  const auto len = static_cast<std::uint32_t>(n);
  // Bin has no form with the length inside the marker, so even an empty payload takes two bytes,
  // c4 00.
  if (n <= 0xFF) {
    TESSALY_TRY(write_marker_and(0xc4, len, 1));
  } else if (n <= 0xFFFF) {
    TESSALY_TRY(write_marker_and(0xc5, len, 2));
  } else {
    TESSALY_TRY(write_marker_and(0xc6, len, 4));
  }
  return append({reinterpret_cast<const std::uint8_t*>(bytes.data()), n});
}

Result<void> Writer::write_uint(std::uint32_t value) {
  if (value <= 0x7F) return write_marker_and(static_cast<std::uint8_t>(value), 0, 0);
  if (value <= 0xFF) return write_marker_and(0xcc, value, 1);
  if (value <= 0xFFFF) return write_marker_and(0xcd, value, 2);
  return write_marker_and(0xce, value, 4);
}

Result<void> Writer::write_sint(std::int32_t value) {
  // Non-negative values share the unsigned encodings, so 200 is cc c8 rather than a two-byte
  // signed number.
  if (value >= 0) return write_uint(static_cast<std::uint32_t>(value));
  const auto bits = static_cast<std::uint32_t>(value);
  // The low byte of the two's complement is itself the marker here: -5 gives fb, and the range -32
  // to -1 maps to e0 to ff.
  if (value >= -32) return write_marker_and(static_cast<std::uint8_t>(bits), 0, 0);
  if (value >= -128) return write_marker_and(0xd0, bits, 1);
  if (value >= -32768) return write_marker_and(0xd1, bits, 2);
  return write_marker_and(0xd2, bits, 4);
}

Result<void> Writer::write_f32(float value) { return write_marker_and(0xca, std::bit_cast<std::uint32_t>(value), 4); }

Result<void> Writer::write_bool(bool value) { return write_marker_and(value ? 0xc3 : 0xc2, 0, 0); }

Result<void> Writer::write_nil() { return write_marker_and(0xc0, 0, 0); }

}  // namespace tessaly::codec::msgpack
