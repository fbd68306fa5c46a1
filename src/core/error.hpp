#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/backtrace.hpp"
#include "core/display.hpp"
#include "core/text_sink.hpp"

namespace tessaly {

// One link of a cause chain: an error with a display text and, perhaps, the error that caused it.
// Links are immutable once built, so chains are shared between copies.
class ErrorLink {
 public:
  virtual ~ErrorLink() = default;
  virtual std::string display_text() const = 0;
  virtual const ErrorLink* source() const { return nullptr; }
};

using ErrorLinkPtr = std::shared_ptr<const ErrorLink>;

// An input/output error of the operating system, or one of our own kind (an unexpected end of file).
class IoError final : public ErrorLink {
 public:
  explicit IoError(std::error_code code, std::string message = {}) : code_(code), message_(std::move(message)) {}
  // From errno.
  static IoError last_os_error();
  static IoError from_errno(int err);
  static IoError other(std::string message) { return IoError(std::error_code(), std::move(message)); }

  const std::error_code& code() const { return code_; }
  std::string display_text() const override;

 private:
  std::error_code code_;
  std::string message_;
};

// A library's or the program's own error: a message and an optional cause. Also the general error value
// of the renderer, to which each caller adds a context.
class GeneralError final : public ErrorLink {
 public:
  explicit GeneralError(std::string message, ErrorLinkPtr source = nullptr)
      : message_(std::move(message)), source_(std::move(source)) {}

  // A new error whose message is `context` and whose cause is this one.
  GeneralError context(std::string context) const;

  const std::string& message() const { return message_; }
  std::string display_text() const override { return message_; }
  const ErrorLink* source() const override { return source_.get(); }

 private:
  std::string message_;
  ErrorLinkPtr source_;
};

// A platform call's failure: its numeric code and the platform's text for it.
class PlatformError final : public ErrorLink {
 public:
  PlatformError(std::int64_t code, std::string message) : code_(code), message_(std::move(message)) {}
  std::int64_t code() const { return code_; }
  std::string display_text() const override;

 private:
  std::int64_t code_;
  std::string message_;
};

// A model runtime failure: the runtime's status code and message.
class OrtError final : public ErrorLink {
 public:
  OrtError(int code, std::string message) : code_(code), message_(std::move(message)) {}
  int code() const { return code_; }
  std::string display_text() const override { return message_; }

 private:
  int code_;
  std::string message_;
};

// One segment of the field path of a MessagePack decode error.
struct PathSegment {
  enum class Kind : std::uint8_t { Field, Index, Unknown };
  Kind kind = Kind::Unknown;
  std::string name;         // Field: a field or variant name
  std::uint64_t index = 0;  // Index: a sequence element or a field of a record read as an array

  static PathSegment field(std::string name) { return {Kind::Field, std::move(name), 0}; }
  static PathSegment element(std::uint64_t index) { return {Kind::Index, {}, index}; }
  static PathSegment unknown() { return {Kind::Unknown, {}, 0}; }
  friend bool operator==(const PathSegment&, const PathSegment&) = default;
};

// "censorConfig.censorSelections[0].mode", or empty when no segment is known.
std::string path_text(const std::vector<PathSegment>& path);
// Whether a segment is a key or an index; a decode error's text then begins with the path and ": ".
bool path_names_a_place(const std::vector<PathSegment>& path);

// A decode error together with the field path at which it happened.
class DecodeAtPathError final : public ErrorLink {
 public:
  DecodeAtPathError(std::vector<PathSegment> path, std::string message)
      : path_(std::move(path)), message_(std::move(message)) {}
  const std::vector<PathSegment>& path() const { return path_; }
  const std::string& message() const { return message_; }
  std::string display_text() const override;

 private:
  std::vector<PathSegment> path_;
  std::string message_;
};

// Failure to load the active model's bytes.
class MlModelLoadError final : public ErrorLink {
 public:
  enum class Kind : std::uint8_t { MissingMlModel, MissingMlModelBytes, ReadMlModelBytes };

  static MlModelLoadError missing_ml_model(std::uint32_t ml_model_id);
  static MlModelLoadError missing_ml_model_bytes(std::uint32_t ml_model_id);
  static MlModelLoadError read_ml_model_bytes(IoError source, std::uint32_t ml_model_id,
                                              std::filesystem::path ml_model_path);

  Kind kind() const { return kind_; }
  std::uint32_t ml_model_id() const { return ml_model_id_; }
  std::string display_text() const override;
  const ErrorLink* source() const override { return source_.get(); }

 private:
  MlModelLoadError(Kind kind, std::uint32_t id) : kind_(kind), ml_model_id_(id) {}
  Kind kind_;
  std::uint32_t ml_model_id_;
  std::shared_ptr<const IoError> source_;
  std::filesystem::path ml_model_path_;
};

// The central error value: one variant per kind of failure, its cause chain and, for most variants, the
// backtrace of the moment it was built. Texts are produced only when asked for.
class Error final : public ErrorLink {
 public:
  enum class Kind : std::uint8_t {
    InvalidDisplay,
    IO,
    ChannelRecv,
    Framework,
    Windows,
    ORT,
    ByteTrack,
    JSON,
    MessagePackEncode,
    MessagePackDecode,
    MessagePackDecodeAtPath,
    HttpClient,
    NonSuccessStatusCodeRequestResponse,
    ImageEncode,
    MlModelLoad,
    Custom,
    Whatever,
  };

  static Error invalid_display(Display display);
  static Error io(IoError source);
  static Error io(std::error_code code, std::string message = {}) { return io(IoError(code, std::move(message))); }
  static Error channel_recv(GeneralError source);
  static Error framework(GeneralError source);
  // The platform layer's failures (X11, the web view, process queries).
  static Error windows(PlatformError source);
  static Error ort(OrtError source);
  static Error byte_track(GeneralError source);
  static Error json(GeneralError source);
  static Error message_pack_encode(GeneralError source);
  static Error message_pack_decode(GeneralError source);
  static Error message_pack_decode_at_path(DecodeAtPathError source);
  static Error http_client(GeneralError source);
  static Error non_success_status_code_request_response(std::uint16_t status_code);
  static Error image_encode();
  static Error ml_model_load(MlModelLoadError source);
  static Error custom(GeneralError source);
  static Error whatever(std::string message);
  static Error whatever(std::string message, Error source);
  static Error whatever(std::string message, ErrorLinkPtr source);
  // See `framework_error`.
  friend Error framework_error(Error cause);

  Kind kind() const { return kind_; }
  std::string display_text() const override;
  const ErrorLink* source() const override { return source_.get(); }
  // Absent for InvalidDisplay and MlModelLoad.
  const RawBacktrace* raw_backtrace() const { return backtrace_ ? &*backtrace_ : nullptr; }

  const Display* display() const { return display_ ? &*display_ : nullptr; }
  std::uint16_t status_code() const { return status_code_; }
  // The source as a given link type, or null.
  template <class T>
  const T* source_as() const {
    return dynamic_cast<const T*>(source_.get());
  }

 private:
  Error(Kind kind, ErrorLinkPtr source, bool with_backtrace);

  Kind kind_;
  ErrorLinkPtr source_;
  std::optional<RawBacktrace> backtrace_;
  std::optional<Display> display_;
  std::uint16_t status_code_ = 0;
  std::string message_;  // Whatever
};

// `std::expected<T, E>` that cannot be dropped by accident: a result that is deliberately ignored is
// cast to void with a comment, and logged if it can fail. `E` is `Error` but where a lighter error is the
// point: the drawing layer fails with a `GeneralError`, a message to which callers add their context,
// because a failed draw is a cause that the caller's `Error` carries (`Error::custom`), with the caller's
// kind and the stack taken where it is built, not one stack per failed draw in a painter's loop.
template <class T, class E = Error>
class [[nodiscard]] Result : public std::expected<T, E> {
 public:
  using std::expected<T, E>::expected;
  Result() = default;
  Result(std::expected<T, E> other) : std::expected<T, E>(std::move(other)) {}

  // Two results compare as the std::expected they are: std::expected's comparison with a value would take
  // the other result for the value and never resolve. Both sides deduced, so no value converts to a result
  // to match this one.
  template <class L, class R>
  requires std::same_as<L, Result> && std::same_as<R, Result>
  friend bool operator==(const L& a, const R& b) {
    return static_cast<const std::expected<T, E>&>(a) == static_cast<const std::expected<T, E>&>(b);
  }
};

// For a layer that reports framework failures: a framework error passes as it is; any other becomes the
// cause link of a new framework error, so the report keeps its kind, its texts and its backtrace.
Error framework_error(Error cause);

// Abseil's `Status::Update` for steps that all run although one failed: `first` takes `result`'s error
// (through `map`) only while it holds none. True when `result` succeeded.
//   for (const auto& w : windows) keep_first_error(failure, w.close());
template <class T, class Map = std::identity>
bool keep_first_error(std::optional<Error>& first, const Result<T>& result, Map map = {}) {
  if (result) return true;
  if (!first) first.emplace(map(result.error()));
  return false;
}

// The standard reason phrase of an HTTP status, or "<unknown status code>".
std::string_view http_reason_phrase(std::uint16_t status_code);

void fmt_error_display(const Error& error, TextSink& sink);
const ErrorLink* error_source(const Error& error);
// The display text, the cause chain and the backtrace. False when the sink failed.
[[nodiscard]] bool render_error_report(const Error& error, TextSink& sink);
std::string render_error_report(const Error& error);
// The display texts of the error and its causes joined by ": ": the one way a chain is written as a line.
std::string error_chain_text(const ErrorLink& error);

}  // namespace tessaly

// Passes an error on: `auto x = TESSALY_TRY(f());`, or `TESSALY_TRY(g());` for Result<void>.
#define TESSALY_TRY(...)                                                                      \
  __extension__({                                                                             \
    auto&& tessaly_try_result_ = (__VA_ARGS__);                                               \
    if (!tessaly_try_result_) return std::unexpected(std::move(tessaly_try_result_).error()); \
    *std::move(tessaly_try_result_);                                                          \
  })

template <>
struct fmt::formatter<tessaly::Error> : fmt::formatter<std::string_view> {
  auto format(const tessaly::Error& error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.display_text(), ctx);
  }
};
