/*
 * Decodes MessagePack values from a byte span, moving one read position forward as it goes. A
 * typed reader such as read_u32 or read_text takes a marker first and then passes it to
 * read_scalar, read_length or reject_value, which consume the bytes behind it, so those helpers
 * need a marker that has just been taken. Numbers and booleans pass through Scalar, which lets one
 * stored form serve several target types. Failures come back as DecodeError values, worded partly
 * from a Found that describes what the input held. PathLink chains turn the place of a failure
 * into a list of segments, and PathDecodeError joins that path to the error text.
 */
#include "codec/msgpack/reader.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace tessaly::codec::msgpack {
namespace {

constexpr std::string_view kFailedToFill = "failed to fill whole buffer";

// Unicode scalars that have no glyph of their own and would hide in a message: controls and the usual
// invisible format characters.
bool shown_escaped(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0xad || (c >= 0x200b && c <= 0x200f) ||
         (c >= 0x2028 && c <= 0x202e) || (c >= 0x2060 && c <= 0x2064) || c == 0xfeff;
}

// The text between double quotes, escaped. `text` is valid UTF-8.
void append_escaped(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte alone fixes the width, which holds only because the text is valid UTF-8; on
    // other input the loop below could read past the end.
    const std::size_t width = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
    char32_t c = width == 1 ? lead : lead & (0x7f >> width);
    for (std::size_t k = 1; k < width; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
    switch (c) {
      case U'\0':
        out += "\\0";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      default:
        if (shown_escaped(c))
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        else
          out.append(text.substr(i, width));
    }
    // Advances by the whole sequence, so the next lead is again the first byte of a character.
    i += width;
  }
}

std::string_view io_cause_text(DecodeError::IoCause cause) {
  switch (cause) {
    case DecodeError::IoCause::FailedToFill:
      return kFailedToFill;
    case DecodeError::IoCause::UnexpectedEof:
      return "unexpected end of file";
    case DecodeError::IoCause::OutOfMemory:
      return "out of memory";
  }
  // Reached only if the cause holds a value outside the enumerators.
  return kFailedToFill;
}

}  // namespace

// The tests run from the outer ranges inwards, and each relies on those before it: once 0x00-0x7f
// and 0xe0-0xff are gone, b <= 0x8f can only mean 0x80-0x8f. The fixed forms show the number
// packed in the byte, so 0x93 gives FixArray(3) and 0xe0 gives FixNeg(-32).
std::string marker_name(Marker marker) {
  const std::uint8_t b = marker.byte;
  if (b <= 0x7f) return fmt::format("FixPos({})", b);
  if (b >= 0xe0) return fmt::format("FixNeg({})", static_cast<std::int8_t>(b));
  if (b <= 0x8f) return fmt::format("FixMap({})", b & 0x0f);
  if (b <= 0x9f) return fmt::format("FixArray({})", b & 0x0f);
  if (b <= 0xbf) return fmt::format("FixStr({})", b & 0x1f);
  static constexpr std::array<std::string_view, 32> kNames = {
      "Null",    "Reserved", "False",    "True", "Bin8",  "Bin16", "Bin32",   "Ext8",    "Ext16", "Ext32",   "F32",
      "F64",     "U8",       "U16",      "U32",  "U64",   "I8",    "I16",     "I32",     "I64",   "FixExt1", "FixExt2",
      "FixExt4", "FixExt8",  "FixExt16", "Str8", "Str16", "Str32", "Array16", "Array32", "Map16", "Map32"};
  // Only 0xc0 to 0xdf get here, so the index stays within 0 to 31; 0xd9 picks entry 25, Str8. The
  // table order must follow the byte values.
  return std::string(kNames[b - 0xc0]);
}

// Gives the phrase that invalid_type and invalid_value place before ", expected ...". A Str must
// hold valid UTF-8, since append_escaped decodes it without checks; reject_value tests its payload
// before building one.
std::string Found::description() const {
  switch (kind) {
    case Kind::Unit:
      return "unit value";
    case Kind::Bool:
      return boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Unsigned:
      return fmt::format("integer `{}`", unsigned_value);
    case Kind::Signed:
      return fmt::format("integer `{}`", signed_value);
    case Kind::Float:
      return fmt::format("floating point `{}`", float_text(float_value));
    case Kind::Str: {
      std::string out = "string \"";
      append_escaped(out, text);
      out += '"';
      return out;
    }
    case Kind::Bytes:
      return "byte array";
    case Kind::Seq:
      return "sequence";
    case Kind::Map:
      return "map";
    case Kind::Newtype:
      return "newtype struct";
  }
  return {};
}

// Finds the first place where the bytes stop being UTF-8, or returns nullopt if they are all
// valid, as an empty span is. The fault carries the index of the broken sequence's lead byte and
// the number of bytes to blame. That number is absent when the input ends inside a sequence that
// was valid so far: E2 82 gives no length, while E2 82 41 gives 2.
std::optional<Utf8Fault> find_utf8_fault(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t first = bytes[i];
    if (first < 0x80) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    auto fault = [&](std::optional<std::uint8_t> len) { return Utf8Fault{start, len}; };
    // The second byte's allowed range depends on the first, which rules out overlong forms, surrogates
    // and values above U+10FFFF; later bytes are plain continuation bytes.
    std::uint8_t low = 0x80;
    // The default range is that of any continuation byte; the branches below narrow it for the
    // leads E0, ED, F0 and F4.
    std::uint8_t high = 0xbf;
    std::size_t width = 0;
    if (first >= 0xc2 && first <= 0xdf) {
      width = 2;
    } else if (first >= 0xe0 && first <= 0xef) {
      width = 3;
      if (first == 0xe0) low = 0xa0;
      if (first == 0xed) high = 0x9f;
    } else if (first >= 0xf0 && first <= 0xf4) {
      width = 4;
      if (first == 0xf0) low = 0x90;
      if (first == 0xf4) high = 0x8f;
    } else {
      // Leads 0x80 to 0xc1 and 0xf5 to 0xff can't begin a valid sequence, so just the one byte is
      // at fault.
      return fault(1);
    }
    // The end of input is tested before the byte is read, which both keeps the access in bounds
    // and tells a cut-off sequence from a wrong one.
    if (i + 1 >= n) return fault(std::nullopt);
    if (bytes[i + 1] < low || bytes[i + 1] > high) return fault(1);
    for (std::size_t k = 2; k < width; ++k) {
      if (i + k >= n) return fault(std::nullopt);
      // The k bytes before this one were good, and they form the faulty part; the byte at i + k
      // isn't counted, as it may start a character of its own.
      if ((bytes[i + k] & 0xc0) != 0x80) return fault(static_cast<std::uint8_t>(k));
    }
    i += width;
  }
  return std::nullopt;
}

// Copies each valid run and puts one U+FFFD in place of each fault, then searches again behind it.
// The bytes 41 FF 42 become A, U+FFFD, B. A sequence cut off by the end of input becomes a single
// U+FFFD, however many of its bytes were present.
std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  std::string out;
  while (!bytes.empty()) {
    const auto fault = find_utf8_fault(bytes);
    const std::size_t valid = fault ? fault->valid_up_to : bytes.size();
    out.append(reinterpret_cast<const char*>(bytes.data()), valid);
    if (!fault) break;
    out += "\xEF\xBF\xBD";
    // Each fault length is at least 1, so the span shrinks on every pass and the loop ends.
    // Without a length the rest of the input belongs to the cut-off sequence and is dropped.
    bytes = bytes.subspan(fault->error_len ? valid + *fault->error_len : bytes.size());
  }
  return out;
}

// The cause passed here is only a filler: text() looks at cause_ for MarkerRead and DataRead
// alone. The same goes for the other factories below that name a cause.
DecodeError DecodeError::wrong_marker(Marker marker) {
  DecodeError error(Kind::WrongMarker, IoCause::FailedToFill);
  error.byte_ = marker.byte;
  return error;
}

DecodeError DecodeError::length_mismatch(std::uint64_t expected) {
  DecodeError error(Kind::LengthMismatch, IoCause::FailedToFill);
  error.number_ = expected;
  return error;
}

DecodeError DecodeError::message(std::string text) {
  DecodeError error(Kind::Message, IoCause::FailedToFill);
  error.message_ = std::move(text);
  return error;
}

// Packs the fault into the fields that other kinds use too: number_ holds the index and byte_ the
// length. Zero stands for an incomplete sequence, which is unambiguous because find_utf8_fault
// reports lengths of 1 to 3 only.
DecodeError DecodeError::utf8(Utf8Fault fault) {
  DecodeError error(Kind::Utf8, IoCause::FailedToFill);
  error.number_ = fault.valid_up_to;
  error.byte_ = fault.error_len.value_or(0);
  return error;
}

// For input of the wrong kind, such as a boolean where a number is due. The sentence is formatted
// at once, so found and expected need not outlive the call.
DecodeError DecodeError::invalid_type(const Found& found, std::string_view expected) {
  return message(fmt::format("invalid type: {}, expected {}", found.description(), expected));
}

// For input of an accepted kind whose content doesn't fit, such as 300 for a u8: "invalid value:
// integer `300`, expected u8".
DecodeError DecodeError::invalid_value(const Found& found, std::string_view expected) {
  return message(fmt::format("invalid value: {}, expected {}", found.description(), expected));
}

DecodeError DecodeError::invalid_length(std::uint64_t length, std::string_view expected) {
  return message(fmt::format("invalid length {}, expected {}", length, expected));
}

DecodeError DecodeError::duplicate_field(std::string_view key) {
  return message(fmt::format("duplicate field `{}`", key));
}

DecodeError DecodeError::missing_field(std::string_view key) { return message(fmt::format("missing field `{}`", key)); }

// Which of the stored fields mean anything depends on kind_, so a new kind needs a case here as
// well as a factory that fills the fields this case reads.
std::string DecodeError::text() const {
  switch (kind_) {
    case Kind::MarkerRead:
      return fmt::format("IO error while reading marker: {}", io_cause_text(cause_));
    case Kind::DataRead:
      return fmt::format("IO error while reading data: {}", io_cause_text(cause_));
    case Kind::WrongMarker:
      return "wrong msgpack marker " + marker_name(Marker{byte_});
    case Kind::LengthMismatch:
      return fmt::format("array had incorrect length, expected {}", number_);
    case Kind::Message:
      return message_;
    case Kind::Utf8:
      if (byte_ == 0)
        return fmt::format("string found to be invalid utf8: incomplete utf-8 byte sequence from index {}", number_);
      return fmt::format("string found to be invalid utf8: invalid utf-8 sequence of {} bytes from index {}", byte_,
                         number_);
    case Kind::Depth:
      return "depth limit exceeded";
  }
  return {};
}

// Walks from this innermost link up through the parents, collecting segments in reverse, and turns
// them round at the end so that the path reads from the root. The parents are reached by plain
// pointers and must still be alive. A link that is neither Index nor Key adds no segment.
std::vector<PathSegment> PathLink::segments() const {
  std::vector<PathSegment> path;
  for (const PathLink* link = this; link != nullptr; link = link->parent_) {
    if (link->kind_ == Kind::Index) {
      path.push_back(PathSegment::element(link->index_));
    } else if (link->kind_ == Kind::Key) {
      const KeyCapture& key = link->key_;
      switch (key.kind) {
        case KeyCapture::Kind::None:
          // A key that wasn't captured still takes a place in the path, so the depth of the
          // failure stays visible.
          path.push_back(PathSegment::unknown());
          break;
        case KeyCapture::Kind::Text:
          // Copies the key text, so the finished path doesn't depend on the captured view.
          path.push_back(PathSegment::field(std::string(key.text)));
          break;
        case KeyCapture::Kind::Unsigned:
          path.push_back(PathSegment::field(std::to_string(key.unsigned_value)));
          break;
        case KeyCapture::Kind::Signed:
          path.push_back(PathSegment::field(std::to_string(key.signed_value)));
          break;
        case KeyCapture::Kind::Bool:
          path.push_back(PathSegment::field(key.boolean ? "true" : "false"));
          break;
      }
    }
  }
  std::reverse(path.begin(), path.end());
  return path;
}

// Reads a big-endian number of width bytes, at most 8 for the result to hold them all. The bytes
// 01 02 give 0x0102, or 258. If too few bytes remain, it moves to the end of the input and fails,
// so nothing of the partial number can be read again.
DecodeResult<std::uint64_t> Reader::read_be(std::size_t width) {
  // Comparing with what is left, instead of adding width to position_, can't overflow as long as
  // position_ never passes the input's size. Both read functions keep that rule.
  if (input_.size() - position_ < width) {
    position_ = input_.size();
    return std::unexpected(DecodeError::data_read(DecodeError::IoCause::FailedToFill));
  }
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value = (value << 8) | input_[position_ + i];
  position_ += width;
  return value;
}

// Returns a view into the input without copying, so the bytes must outlive whatever is built on
// it. A length of zero gives an empty view, even at the end of the input.
DecodeResult<std::span<const std::uint8_t>> Reader::read_payload(std::uint64_t length) {
  if (input_.size() - position_ < length) {
    position_ = input_.size();
    // Only the wording of the cause depends on the input kind here; read_be reports FailedToFill
    // for both.
    return std::unexpected(DecodeError::data_read(kind_ == InputKind::File ? DecodeError::IoCause::UnexpectedEof
                                                                           : DecodeError::IoCause::FailedToFill));
  }
  // The check above has shown that length fits in the remaining input, so narrowing it to size_t
  // loses nothing.
  const auto payload = input_.subspan(position_, static_cast<std::size_t>(length));
  position_ += static_cast<std::size_t>(length);
  return payload;
}

// Gets the length from the marker itself where it is packed in, and from the bytes after it
// otherwise. The unit depends on the marker: bytes for strings, binary and ext, elements for
// arrays, and key-value pairs for maps. For ext the type byte isn't included. A marker without a
// length yields 0 and consumes nothing.
DecodeResult<std::uint32_t> Reader::read_length(Marker marker) {
  const std::uint8_t b = marker.byte;
  // The low bits carry the count: 0x83 is a map of 3 pairs, and 0xa5 a string of 5 bytes, with
  // five bits in use instead of four.
  if (b >= 0x80 && b <= 0x8f) return b & 0x0f;
  if (b >= 0x90 && b <= 0x9f) return b & 0x0f;
  if (b >= 0xa0 && b <= 0xbf) return b & 0x1f;
  std::size_t width = 0;
  switch (b) {
    case 0xc4:
    case 0xc7:
    case 0xd9:
      width = 1;
      break;
    case 0xc5:
    case 0xc8:
    case 0xda:
    case 0xdc:
    case 0xde:
      width = 2;
      break;
    case 0xc6:
    case 0xc9:
    case 0xdb:
    case 0xdd:
    case 0xdf:
      width = 4;
      break;
    case 0xd4:
      return 1;
    case 0xd5:
      return 2;
    case 0xd6:
      return 4;
    case 0xd7:
      return 8;
    case 0xd8:
      return 16;
    default:
      return 0;
  }
  const std::uint64_t length = TESSALY_TRY(read_be(width));
  // The width is 1, 2 or 4 here, so the value always fits in 32 bits.
  return static_cast<std::uint32_t>(length);
}

Found Scalar::found() const {
  switch (kind) {
    case Kind::Nil:
      return Found::unit();
    case Kind::Bool:
      return Found::of_bool(boolean);
    case Kind::Unsigned:
      return Found::of_unsigned(unsigned_value);
    case Kind::Signed:
      return Found::of_signed(signed_value);
    case Kind::Float32:
    case Kind::Float64:
      return Found::of_float(float_value);
  }
  return Found::unit();
}

// Nil and floats give no capture, and a path link holding such a key shows up as an unknown
// segment.
KeyCapture Scalar::capture() const {
  switch (kind) {
    case Kind::Bool:
      return KeyCapture::of_bool(boolean);
    case Kind::Unsigned:
      return KeyCapture::of_unsigned(unsigned_value);
    case Kind::Signed:
      return KeyCapture::of_signed(signed_value);
    default:
      return KeyCapture::none();
  }
}

// Decodes the nil, boolean, integer or float that the marker announces. Any other marker gives an
// empty optional with no further bytes consumed, which is distinct from an error: errors here come
// from input that ends too soon.
DecodeResult<std::optional<Scalar>> read_scalar(Reader& reader, Marker marker) {
  const std::uint8_t b = marker.byte;
  Scalar s;
  auto read_signed = [&](std::size_t width) -> DecodeResult<std::optional<Scalar>> {
    const std::uint64_t raw = TESSALY_TRY(reader.read_be(width));
    // Moves the value's sign bit up to bit 63, and the arithmetic shift back down then copies it
    // into the upper bits. For the single byte 0xfe the shift is 56 and the result is -2; without
    // it the result would be 254.
    const unsigned shift = static_cast<unsigned>(64 - 8 * width);
    s.kind = Scalar::Kind::Signed;
    s.signed_value = static_cast<std::int64_t>(raw << shift) >> shift;
    return s;
  };
  auto read_unsigned_payload = [&](std::size_t width) -> DecodeResult<std::optional<Scalar>> {
    s.kind = Scalar::Kind::Unsigned;
    s.unsigned_value = TESSALY_TRY(reader.read_be(width));
    return s;
  };
  if (b <= 0x7f) {
    s.kind = Scalar::Kind::Unsigned;
    s.unsigned_value = b;
    return s;
  }
  // Taken as a signed byte, 0xe0 to 0xff are the numbers -32 to -1.
  if (b >= 0xe0) {
    s.kind = Scalar::Kind::Signed;
    s.signed_value = static_cast<std::int8_t>(b);
    return s;
  }
  switch (b) {
    case 0xc0:
      return s;
    case 0xc2:
    case 0xc3:
      s.kind = Scalar::Kind::Bool;
      s.boolean = b == 0xc3;
      return s;
    case 0xcc:
      return read_unsigned_payload(1);
    case 0xcd:
      return read_unsigned_payload(2);
    case 0xce:
      return read_unsigned_payload(4);
    case 0xcf:
      return read_unsigned_payload(8);
    // These forms yield Signed even when the number is positive, so the integer readers have to
    // accept non-negative Signed values too.
    case 0xd0:
      return read_signed(1);
    case 0xd1:
      return read_signed(2);
    case 0xd2:
      return read_signed(4);
    case 0xd3:
      return read_signed(8);
    case 0xca: {
      const auto bits = static_cast<std::uint32_t>(TESSALY_TRY(reader.read_be(4)));
      s.kind = Scalar::Kind::Float32;
      s.float_value = std::bit_cast<float>(bits);
      return s;
    }
    case 0xcb: {
      const std::uint64_t bits = TESSALY_TRY(reader.read_be(8));
      s.kind = Scalar::Kind::Float64;
      s.float_value = std::bit_cast<double>(bits);
      return s;
    }
    default:
      return std::optional<Scalar>();
  }
}

// Builds the error for a value that the caller can't use, after its marker was taken. It reads on
// because the error should quote the value, and because a value cut short is reported as a read
// error instead of a type mismatch. The reader is left partway through a container, whose elements
// aren't consumed, so decoding can't simply resume after this call.
DecodeError reject_value(Reader& reader, Marker marker, std::string_view expected) {
  switch (marker.family()) {
    case Marker::Family::Nil:
    case Marker::Family::Bool:
    case Marker::Family::Int:
    case Marker::Family::Float: {
      const auto scalar = read_scalar(reader, marker);
      if (!scalar) return scalar.error();
      return DecodeError::invalid_type((*scalar)->found(), expected);
    }
    case Marker::Family::Str:
    case Marker::Family::Bin: {
      const auto length = reader.read_length(marker);
      if (!length) return length.error();
      const auto payload = reader.read_payload(*length);
      if (!payload) return payload.error();
      if (marker.family() == Marker::Family::Bin)
        return DecodeError::invalid_type(Found::of(Found::Kind::Bytes), expected);
      // The text is checked before it is quoted, since description() needs valid UTF-8. With
      // utf8_errors set the encoding fault is the error; otherwise the payload is described as a
      // byte array.
      if (const auto fault = find_utf8_fault(*payload)) {
        if (reader.rules().utf8_errors) return DecodeError::utf8(*fault);
        return DecodeError::invalid_type(Found::of(Found::Kind::Bytes), expected);
      }
      const std::string_view text(reinterpret_cast<const char*>(payload->data()), payload->size());
      return DecodeError::invalid_type(Found::of_str(text), expected);
    }
    case Marker::Family::Array:
    case Marker::Family::Map:
    case Marker::Family::Ext: {
      if (const auto length = reader.read_length(marker); !length) return length.error();
      // Enters and leaves at once, only so that a refusal by enter() takes precedence over the
      // type error.
      if (auto entered = reader.enter(); !entered) return entered.error();
      reader.leave();
      const Found::Kind kind = marker.family() == Marker::Family::Array ? Found::Kind::Seq
                               : marker.family() == Marker::Family::Map ? Found::Kind::Map
                                                                        : Found::Kind::Newtype;
      return DecodeError::invalid_type(Found::of(kind), expected);
    }
    case Marker::Family::Reserved:
      break;
  }
  return DecodeError::wrong_marker(marker);
}

// Accepts both integer kinds, since a writer may encode 5 as a signed byte. With a max of 255, the
// input D0 05 gives 5, while D0 FF is -1 and fails as an invalid value. Booleans, nil and floats
// fail as an invalid type, even a float with a whole value.
DecodeResult<std::uint64_t> unsigned_from_scalar(const Scalar& scalar, std::uint64_t max, std::string_view expected) {
  if (scalar.kind == Scalar::Kind::Unsigned) {
    if (scalar.unsigned_value <= max) return scalar.unsigned_value;
    return std::unexpected(DecodeError::invalid_value(scalar.found(), expected));
  }
  if (scalar.kind == Scalar::Kind::Signed) {
    if (scalar.signed_value >= 0 && static_cast<std::uint64_t>(scalar.signed_value) <= max)
      return static_cast<std::uint64_t>(scalar.signed_value);
    return std::unexpected(DecodeError::invalid_value(scalar.found(), expected));
  }
  return std::unexpected(DecodeError::invalid_type(scalar.found(), expected));
}

namespace {

// The scalar behind a number or boolean reader's marker; for any other marker the wrong-marker error, or
// under the buffered rules the invalid-type error expecting `expected`.
DecodeResult<Scalar> take_scalar(Reader& reader, std::string_view expected) {
  const Marker marker = TESSALY_TRY(reader.take_marker());
  if (!marker.is_scalar()) {
    // This path stops at the marker, so the value's own bytes are neither read nor checked;
    // reject_value below does read them.
    if (reader.rules().wrong_marker_for_other_kinds) return std::unexpected(DecodeError::wrong_marker(marker));
    return std::unexpected(reject_value(reader, marker, expected));
  }
  // The dereference relies on is_scalar() accepting only markers for which read_scalar fills the
  // optional.
  return *TESSALY_TRY(read_scalar(reader, marker));
}

}  // namespace

DecodeResult<std::uint64_t> read_unsigned(Reader& reader, std::uint64_t max, std::string_view expected) {
  const Scalar scalar = TESSALY_TRY(take_scalar(reader, expected));
  return unsigned_from_scalar(scalar, max, expected);
}

DecodeResult<std::uint8_t> read_u8(Reader& reader) {
  // The limit passed to read_unsigned makes the narrowing cast lossless, so the two must change
  // together.
  return static_cast<std::uint8_t>(TESSALY_TRY(read_unsigned(reader, 0xff, "u8")));
}

DecodeResult<std::uint32_t> read_u32(Reader& reader) {
  return static_cast<std::uint32_t>(TESSALY_TRY(read_unsigned(reader, 0xffffffff, "u32")));
}

// Tests the two integer kinds separately, as Unsigned values can exceed what int64_t holds. A
// number out of range falls out of its branch to the last return: CE 80 00 00 00 is 2147483648,
// one above the maximum, and fails as an invalid value.
DecodeResult<std::int32_t> read_i32(Reader& reader) {
  const Scalar scalar = TESSALY_TRY(take_scalar(reader, "i32"));
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  if (scalar.kind == Scalar::Kind::Unsigned) {
    if (scalar.unsigned_value <= static_cast<std::uint64_t>(kMax))
      return static_cast<std::int32_t>(scalar.unsigned_value);
  } else if (scalar.kind == Scalar::Kind::Signed) {
    if (scalar.signed_value >= kMin && scalar.signed_value <= kMax)
      return static_cast<std::int32_t>(scalar.signed_value);
  } else {
    return std::unexpected(DecodeError::invalid_type(scalar.found(), "i32"));
  }
  return std::unexpected(DecodeError::invalid_value(scalar.found(), "i32"));
}

// Takes integers as well as floats, rounding to what a float can hold: 16777217 becomes 16777216.
// Nil and booleans are an invalid type.
DecodeResult<float> read_f32(Reader& reader) {
  const Scalar scalar = TESSALY_TRY(take_scalar(reader, "f32"));
  float value = 0;
  switch (scalar.kind) {
    case Scalar::Kind::Unsigned:
      value = static_cast<float>(scalar.unsigned_value);
      break;
    case Scalar::Kind::Signed:
      value = static_cast<float>(scalar.signed_value);
      break;
    case Scalar::Kind::Float32:
    case Scalar::Kind::Float64:
      value = static_cast<float>(scalar.float_value);
      break;
    default:
      return std::unexpected(DecodeError::invalid_type(scalar.found(), "f32"));
  }
  // Checked after narrowing, so that besides NaN and infinity it catches a finite double too large
  // for a float, such as 1e39. The message quotes the value as it was read.
  if (!std::isfinite(value)) return std::unexpected(DecodeError::invalid_value(scalar.found(), "a finite f32"));
  return value;
}

// Numbers aren't converted, so 0 and 1 fail as an invalid type.
DecodeResult<bool> read_bool(Reader& reader) {
  const Scalar scalar = TESSALY_TRY(take_scalar(reader, "a boolean"));
  if (scalar.kind == Scalar::Kind::Bool) return scalar.boolean;
  return std::unexpected(DecodeError::invalid_type(scalar.found(), "a boolean"));
}

// Accepts binary as well as string markers, provided the payload is valid UTF-8. The result is a
// view into the input and must not outlive it.
DecodeResult<std::string_view> read_text(Reader& reader, std::string_view expected) {
  const Marker marker = TESSALY_TRY(reader.take_marker());
  const auto family = marker.family();
  if (family != Marker::Family::Str && family != Marker::Family::Bin)
    return std::unexpected(reject_value(reader, marker, expected));
  const std::uint32_t length = TESSALY_TRY(reader.read_length(marker));
  const auto payload = TESSALY_TRY(reader.read_payload(length));
  if (const auto fault = find_utf8_fault(payload)) {
    // Only a string marker can give the UTF-8 error; a binary payload that isn't text fails as an
    // invalid value under either setting.
    if (family == Marker::Family::Str && reader.rules().utf8_errors) return std::unexpected(DecodeError::utf8(*fault));
    return std::unexpected(DecodeError::invalid_value(Found::of(Found::Kind::Bytes), expected));
  }
  return std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size());
}

// Consumes exactly one value with all it contains, calling itself for elements. For 92 01 A1 61 it
// reads a count of 2, then skips the number and the one-byte string. String payloads are passed
// over without a UTF-8 check.
DecodeResult<void> skip_value(Reader& reader) {
  const Marker marker = TESSALY_TRY(reader.take_marker());
  switch (marker.family()) {
    case Marker::Family::Nil:
    case Marker::Family::Bool:
    case Marker::Family::Int:
    case Marker::Family::Float:
      TESSALY_TRY(read_scalar(reader, marker));
      return {};
    case Marker::Family::Str:
    case Marker::Family::Bin:
      TESSALY_TRY(reader.read_payload(TESSALY_TRY(reader.read_length(marker))));
      return {};
    case Marker::Family::Array:
    case Marker::Family::Map: {
      const std::uint64_t count = TESSALY_TRY(reader.read_length(marker));
      // A map holds a key and a value for each pair. The count is widened to 64 bits first, as
      // doubling a 32-bit count could overflow.
      const std::uint64_t values = marker.family() == Marker::Family::Map ? 2 * count : count;
      // Comes before the elements, so that a refusal stops the recursion from going deeper.
      TESSALY_TRY(reader.enter());
      for (std::uint64_t i = 0; i < values; ++i) TESSALY_TRY(skip_value(reader));
      reader.leave();
      return {};
    }
    case Marker::Family::Ext: {
      const std::uint32_t length = TESSALY_TRY(reader.read_length(marker));
      TESSALY_TRY(reader.enter());
      // Has to be read separately, because the length counts only the data behind it.
      TESSALY_TRY(reader.read_be(1));  // the ext type
      TESSALY_TRY(reader.read_payload(length));
      reader.leave();
      return {};
    }
    case Marker::Family::Reserved:
      break;
  }
  return std::unexpected(DecodeError::wrong_marker(marker));
}

std::string PathDecodeError::text() const { return DecodeAtPathError(path, error.text()).display_text(); }

// Goes through the same DecodeAtPathError as text(), so both start from the same path and wording.
Error PathDecodeError::to_error() const {
  return Error::message_pack_decode_at_path(DecodeAtPathError(path, error.text()));
}

}  // namespace tessaly::codec::msgpack
