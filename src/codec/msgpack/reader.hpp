#pragma once

// The MessagePack pull reader: one forward pass over bytes held in memory, one marker of look-ahead, a
// nesting budget, and the decode errors with their exact texts. The field path of a failure is kept apart
// from the reader: each value is read under a `PathLink` (a chain on the stack, root outermost), and the
// first failure's path is stored in the read's `PathTracker`.
//
// Readers here take the marker first (the one put back, else the next byte) and read what follows it only
// as far as they need: a number reader meeting a text marker fails with the wrong-marker error without
// touching the text's length. Texts and bin payloads are viewed in place, never copied.
//
// The record engine over the field tables is codec/msgpack/engine.hpp.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/float_text.hpp"
#include "core/error.hpp"

namespace tessaly::codec::msgpack {

// What the reader reads decides how an input that ends inside a text or bin payload is told: files say
// "unexpected end of file", local API messages "failed to fill whole buffer".
enum class InputKind : std::uint8_t { File, Message };

inline constexpr std::uint16_t kDepthBudget = 1024;

// The first byte of a value.
struct Marker {
  enum class Family : std::uint8_t { Nil, Reserved, Bool, Int, Float, Str, Bin, Array, Map, Ext };
  std::uint8_t byte = 0;

  Family family() const {
    if (byte <= 0x7f || byte >= 0xe0 || (byte >= 0xcc && byte <= 0xd3)) return Family::Int;
    if (byte <= 0x8f || byte == 0xde || byte == 0xdf) return Family::Map;
    if (byte <= 0x9f || byte == 0xdc || byte == 0xdd) return Family::Array;
    if (byte <= 0xbf || (byte >= 0xd9 && byte <= 0xdb)) return Family::Str;
    if (byte == 0xc0) return Family::Nil;
    if (byte == 0xc1) return Family::Reserved;
    if (byte <= 0xc3) return Family::Bool;
    if (byte <= 0xc6) return Family::Bin;
    if (byte == 0xca || byte == 0xcb) return Family::Float;
    return Family::Ext;  // 0xc7-0xc9, 0xd4-0xd8
  }
  // Nil, booleans and numbers: what a number or boolean reader looks at.
  bool is_scalar() const {
    const Family f = family();
    return f == Family::Nil || f == Family::Bool || f == Family::Int || f == Family::Float;
  }
};

// "FixPos(5)", "Str8", "Reserved", …
std::string marker_name(Marker marker);

// What a reader met where it wanted something else, as the messages describe it.
struct Found {
  enum class Kind : std::uint8_t { Unit, Bool, Unsigned, Signed, Float, Str, Bytes, Seq, Map, Newtype };
  Kind kind = Kind::Unit;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;
  std::string_view text{};

  static Found unit() { return {}; }
  static Found of_bool(bool value) { return {.kind = Kind::Bool, .boolean = value}; }
  static Found of_unsigned(std::uint64_t value) { return {.kind = Kind::Unsigned, .unsigned_value = value}; }
  static Found of_signed(std::int64_t value) { return {.kind = Kind::Signed, .signed_value = value}; }
  static Found of_float(double value) { return {.kind = Kind::Float, .float_value = value}; }
  static Found of_str(std::string_view value) { return {.kind = Kind::Str, .text = value}; }
  static Found of(Kind kind) { return {.kind = kind}; }

  // "integer `5`", "floating point `1.100000023841858`", "string \"a\\\"b\"", "unit value", …
  std::string description() const;
};

// Where a payload stops being UTF-8: the valid prefix's length and the bad sequence's length, which is
// absent when the payload ends inside a sequence.
struct Utf8Fault {
  std::size_t valid_up_to = 0;
  std::optional<std::uint8_t> error_len;
};
std::optional<Utf8Fault> find_utf8_fault(std::span<const std::uint8_t> bytes);
// Invalid sequences replaced by U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

class DecodeError {
 public:
  enum class Kind : std::uint8_t { MarkerRead, DataRead, WrongMarker, LengthMismatch, Message, Utf8, Depth };
  enum class IoCause : std::uint8_t { FailedToFill, UnexpectedEof, OutOfMemory };

  static DecodeError marker_read() { return DecodeError(Kind::MarkerRead, IoCause::FailedToFill); }
  static DecodeError data_read(IoCause cause) { return DecodeError(Kind::DataRead, cause); }
  static DecodeError wrong_marker(Marker marker);
  // "array had incorrect length, expected n"
  static DecodeError length_mismatch(std::uint64_t expected);
  static DecodeError message(std::string text);
  static DecodeError utf8(Utf8Fault fault);
  static DecodeError depth() { return DecodeError(Kind::Depth, IoCause::FailedToFill); }

  static DecodeError invalid_type(const Found& found, std::string_view expected);
  static DecodeError invalid_value(const Found& found, std::string_view expected);
  static DecodeError invalid_length(std::uint64_t length, std::string_view expected);
  static DecodeError duplicate_field(std::string_view key);
  static DecodeError missing_field(std::string_view key);

  Kind kind() const { return kind_; }
  std::string text() const;

 private:
  DecodeError(Kind kind, IoCause cause) : kind_(kind), cause_(cause) {}

  Kind kind_;
  IoCause cause_;
  std::uint8_t byte_ = 0;     // WrongMarker: the marker; Utf8: the bad sequence's length (0: incomplete)
  std::uint64_t number_ = 0;  // LengthMismatch: the count; Utf8: the valid prefix's length
  std::string message_;       // Message
};

template <class T>
using DecodeResult = Result<T, DecodeError>;

// What a map key leaves for the path of its value: its text (valid UTF-8 text keys), its decimal digits
// (integer keys), "true"/"false" (boolean keys), or nothing (the "?" segment).
struct KeyCapture {
  enum class Kind : std::uint8_t { None, Text, Unsigned, Signed, Bool };
  Kind kind = Kind::None;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  bool boolean = false;
  std::string_view text{};  // a view into the input

  static KeyCapture none() { return {}; }
  static KeyCapture of_text(std::string_view value) { return {.kind = Kind::Text, .text = value}; }
  static KeyCapture of_unsigned(std::uint64_t value) { return {.kind = Kind::Unsigned, .unsigned_value = value}; }
  static KeyCapture of_signed(std::int64_t value) { return {.kind = Kind::Signed, .signed_value = value}; }
  static KeyCapture of_bool(bool value) { return {.kind = Kind::Bool, .boolean = value}; }
};

// The place of the value being read: lives on the stack of the reader of the enclosing value.
class PathLink {
 public:
  static PathLink root() { return PathLink(nullptr, Kind::Root); }

  PathLink index(std::uint64_t i) const {
    PathLink link(this, Kind::Index);
    link.index_ = i;
    return link;
  }
  // The value of a map entry; an uncaptured key gives the "?" segment.
  PathLink key(const KeyCapture& capture) const {
    PathLink link(this, Kind::Key);
    link.key_ = capture;
    return link;
  }
  PathLink key(std::string_view text) const { return key(KeyCapture::of_text(text)); }

  // The segments from the root down to this link.
  std::vector<PathSegment> segments() const;

 private:
  enum class Kind : std::uint8_t { Root, Index, Key };
  PathLink(const PathLink* parent, Kind kind) : parent_(parent), kind_(kind) {}

  const PathLink* parent_;
  Kind kind_;
  std::uint64_t index_ = 0;
  KeyCapture key_;
};

// Holds the path of the first failure of one read; later recordings leave it unchanged.
class PathTracker {
 public:
  void record(const PathLink& link) {
    if (!path_) path_ = link.segments();
  }
  // Records `link` and gives the error back: `return tracker.fail(link, error);`.
  std::unexpected<DecodeError> fail(const PathLink& link, DecodeError error) {
    record(link);
    return std::unexpected(std::move(error));
  }
  // The stored path, or the empty path when nothing was recorded.
  std::vector<PathSegment> take_path() && { return path_ ? std::move(*path_) : std::vector<PathSegment>{}; }

 private:
  std::optional<std::vector<PathSegment>> path_;
};

// Where reading buffered content (a value that came before its tag) differs from reading MessagePack
// directly. The engine asks these at each point of difference; everything else is shared.
struct ReadRules {
  // A bin stands for an array of its bytes where a record, a list or a tagged value is expected.
  bool bin_as_array = true;
  // An unsigned integer names a record field or a variant by position in every width (buffered: 8 and 64
  // bits only).
  bool all_index_widths = true;
  // The tag entry's value of a tagged map is any variant identifier, or a one-entry map whose value is nil;
  // a map of another size is the length-mismatch error (buffered: a text, or a one-entry map whose value is
  // unit or an empty map; another kind fails expecting "string or map", another size expecting "map with a
  // single key").
  bool tag_value_any_identifier = true;
  // A value of another kind where a number or boolean is expected fails with the wrong-marker error
  // (buffered: with the invalid-type error describing it).
  bool wrong_marker_for_other_kinds = true;
  // A str that is not UTF-8 fails with the UTF-8 error (buffered: it is a byte array).
  bool utf8_errors = true;
  // Surplus array elements fail with the length-mismatch error, unread (buffered: "invalid length n,
  // expected k elements in sequence").
  bool surplus_as_length_mismatch = true;
};
inline constexpr ReadRules kDirectRules{};
inline constexpr ReadRules kBufferedRules{.bin_as_array = false,
                                          .all_index_widths = false,
                                          .tag_value_any_identifier = false,
                                          .wrong_marker_for_other_kinds = false,
                                          .utf8_errors = false,
                                          .surplus_as_length_mismatch = false};

class Reader {
 public:
  Reader(std::span<const std::uint8_t> input, InputKind kind, std::uint16_t depth = kDepthBudget,
         const ReadRules& rules = kDirectRules)
      : input_(input), kind_(kind), depth_(depth), rules_(&rules) {}

  const ReadRules& rules() const { return *rules_; }
  std::span<const std::uint8_t> input() const { return input_; }
  std::size_t position() const { return position_; }
  InputKind input_kind() const { return kind_; }
  std::uint16_t depth() const { return depth_; }

  // The marker put back, else the next byte.
  DecodeResult<Marker> take_marker() {
    if (peeked_) return *std::exchange(peeked_, std::nullopt);
    if (position_ == input_.size()) return std::unexpected(DecodeError::marker_read());
    return Marker{input_[position_++]};
  }
  // Gives a taken marker back to the next reader; at most one at a time.
  void put_back(Marker marker) { peeked_ = marker; }

  // A big-endian number of 1, 2, 4 or 8 bytes.
  DecodeResult<std::uint64_t> read_be(std::size_t width);
  // A text, bin or ext payload, viewed in place. When the input ends first the position moves to the end.
  DecodeResult<std::span<const std::uint8_t>> read_payload(std::uint64_t length);
  // The length or count that a str, bin, array, map or ext marker announces (fix families: their own).
  DecodeResult<std::uint32_t> read_length(Marker marker);

  // One unit of the nesting budget for an array, a map or an ext value; at 0 the read fails.
  DecodeResult<void> enter() {
    if (depth_ <= 1) return std::unexpected(DecodeError::depth());
    --depth_;
    return {};
  }
  void leave() { ++depth_; }

 private:
  std::span<const std::uint8_t> input_;
  std::size_t position_ = 0;
  std::optional<Marker> peeked_;
  InputKind kind_;
  std::uint16_t depth_;
  const ReadRules* rules_;
};

// A nil, boolean, integer or float value with what follows its marker.
struct Scalar {
  enum class Kind : std::uint8_t { Nil, Bool, Unsigned, Signed, Float32, Float64 };
  Kind kind = Kind::Nil;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;  // Unsigned: positive fixint and uint 8 to 64
  std::int64_t signed_value = 0;     // Signed: negative fixint and int 8 to 64
  double float_value = 0;            // a float 32 widened

  Found found() const;
  KeyCapture capture() const;
};

// Reads what follows a scalar marker; gives nothing (and reads nothing) for every other marker.
DecodeResult<std::optional<Scalar>> read_scalar(Reader& reader, Marker marker);

// The error for a value that a text, record, list, map or identifier reader does not take: what follows the
// marker is read as far as describing it needs (a text, to show it; an array, map or ext value spends a
// unit of the budget first), then the invalid-type error expecting `expected`.
DecodeError reject_value(Reader& reader, Marker marker, std::string_view expected);

// An integer scalar within 0..max, or the invalid-value (integers) or invalid-type (the rest) error.
DecodeResult<std::uint64_t> unsigned_from_scalar(const Scalar& scalar, std::uint64_t max, std::string_view expected);

// Number and boolean values: scalar markers only; any other marker is the wrong-marker error.
DecodeResult<std::uint64_t> read_unsigned(Reader& reader, std::uint64_t max, std::string_view expected);
DecodeResult<std::uint8_t> read_u8(Reader& reader);
DecodeResult<std::uint32_t> read_u32(Reader& reader);
DecodeResult<std::int32_t> read_i32(Reader& reader);
// Integers converted, float 64 narrowed; a value that is not finite is refused, so that everything read
// can be written back as JSON and read again.
DecodeResult<float> read_f32(Reader& reader);
DecodeResult<bool> read_bool(Reader& reader);

// A text (str, or bin holding UTF-8). `expected` names the value in errors ("a string", "path string").
DecodeResult<std::string_view> read_text(Reader& reader, std::string_view expected);

// Reads one value of any kind to its end and drops it.
DecodeResult<void> skip_value(Reader& reader);

// A failed read: the path of the innermost failing value and the decode error.
struct PathDecodeError {
  std::vector<PathSegment> path;
  DecodeError error;

  // "censorConfig.censorSelections[2].name: invalid type: …", or the error's text alone when the path
  // names nothing.
  std::string text() const;
  Error to_error() const;
};

// A value read from the start of some bytes, and how many of them it took.
template <class T>
struct DecodedPrefix {
  T value;
  std::size_t length = 0;
};

}  // namespace tessaly::codec::msgpack
