/*
 * Builds error values as chains of shared links and turns them into text on demand. The factories
 * move a lower-level failure into a heap-allocated link and wrap it in an `Error` of the matching
 * kind, for most kinds capturing a raw backtrace at that moment. The text of an `Error` mostly
 * just names its kind, while the details stay in the source links, so the report and the one-line
 * chain text walk `source()` to collect them. Helpers render field paths, file paths that may not
 * be valid UTF-8, and HTTP reason phrases.
 */
#include "core/error.hpp"

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <array>

namespace tessaly {

// Call this directly after the failed operation, since a later library call may overwrite `errno`.
IoError IoError::last_os_error() { return from_errno(errno); }

IoError IoError::from_errno(int err) { return IoError(std::error_code(err, std::system_category())); }

std::string IoError::display_text() const {
  // The message must be tested first: `IoError::other` carries a default error code, which belongs
  // to the system category with value 0 and would otherwise be printed as os error 0.
  if (!message_.empty()) return message_;
  if (code_.category() == std::system_category() || code_.category() == std::generic_category())
    return fmt::format("{} (os error {})", code_.message(), code_.value());
  return code_.message();
}

GeneralError GeneralError::context(std::string context) const {
  // The copy made here shares this error's own source pointer, so adding a context costs one new
  // link and leaves this error unchanged.
  return GeneralError(std::move(context), std::make_shared<GeneralError>(*this));
}

// The code is cut to its low 32 bits, so a negative value prints as its two's complement:
// -2147467259 gives 0x80004005, and 5 gives 0x00000005.
std::string PlatformError::display_text() const {
  // The code as the system writes a failure's HRESULT: 8 upper-case hexadecimal digits.
  const auto code = fmt::format("0x{:08X}", static_cast<std::uint32_t>(code_));
  if (message_.empty()) return code;
  return fmt::format("{} ({})", message_, code);
}

std::string path_text(const std::vector<PathSegment>& path) {
  // A path made only of unknown segments counts as no path: two unknowns give an empty text
  // instead of "?.?", and `DecodeAtPathError::display_text` then prints the message without a
  // prefix.
  bool any_known = false;
  for (const auto& segment : path) any_known |= segment.kind != PathSegment::Kind::Unknown;
  if (!any_known) return {};
  std::string text;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto& segment = path[i];
    if (segment.kind == PathSegment::Kind::Index) {
      fmt::format_to(std::back_inserter(text), "[{}]", segment.index);
      continue;
    }
    // The dot depends on the position alone, and index segments have already continued without
    // one. Field `a`, index 0, field `b` gives "a[0].b"; an unknown segment followed by field
    // `mode` gives "?.mode".
    if (i > 0) text.push_back('.');
    if (segment.kind == PathSegment::Kind::Field)
      text.append(segment.name);
    else
      text.push_back('?');
  }
  return text;
}

std::string DecodeAtPathError::display_text() const {
  std::string path = path_text(path_);
  if (path.empty()) return message_;
  return path + ": " + message_;
}

MlModelLoadError MlModelLoadError::missing_ml_model(std::uint32_t ml_model_id) {
  return MlModelLoadError(Kind::MissingMlModel, ml_model_id);
}

MlModelLoadError MlModelLoadError::missing_ml_model_bytes(std::uint32_t ml_model_id) {
  return MlModelLoadError(Kind::MissingMlModelBytes, ml_model_id);
}

MlModelLoadError MlModelLoadError::read_ml_model_bytes(IoError source, std::uint32_t ml_model_id,
                                                       std::filesystem::path ml_model_path) {
  MlModelLoadError error(Kind::ReadMlModelBytes, ml_model_id);
  // Only this factory sets a source; for the two missing kinds `source()` returns null and the
  // chain ends at this link.
  error.source_ = std::make_shared<IoError>(std::move(source));
  error.ml_model_path_ = std::move(ml_model_path);
  return error;
}

namespace {

// A path as text, with what is not valid UTF-8 replaced by U+FFFD.
std::string lossy_path_text(const std::filesystem::path& path) {
  const std::string& raw = path.native();
  std::string out;
  out.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    const auto c = static_cast<unsigned char>(raw[i]);
    // The lead byte's high bits give the sequence length: 0xC3 >> 5 is 6, so 2 bytes. Continuation
    // bytes (0x80 to 0xBF) and bytes from 0xF8 up cannot start a sequence and give 0.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // A sequence cut off by the end of the string is rejected here, which also keeps `raw[i + k]`
    // in range in the loops below.
    bool valid = len != 0 && i + len <= raw.size();
    for (std::size_t k = 1; valid && k < len; ++k) valid = (static_cast<unsigned char>(raw[i + k]) >> 6) == 0x2;
    if (valid && len > 1) {
      // Reject overlong forms, surrogates and values above U+10FFFF.
      std::uint32_t cp = c & (0xFF >> (len + 1));
      // The lead byte's payload bits are followed by six bits from each continuation byte. For E2
      // 82 AC the mask is 0x0F, and `cp` goes from 0x2 to 0x82 to 0x20AC.
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(raw[i + k]) & 0x3F);
      // Indexed by sequence length, the smallest code point that needs that many bytes. C0 80
      // decodes to 0, below the 0x80 required of two bytes, and is rejected.
      static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      valid = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (valid) {
      out.append(raw, i, len);
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      // Skipping a single byte lets the bytes after a bad lead be tested afresh, so valid text
      // that follows is kept. A trailing E2 82 therefore becomes two replacement characters.
      ++i;
    }
  }
  return out;
}

}  // namespace

std::string MlModelLoadError::display_text() const {
  switch (kind_) {
    case Kind::MissingMlModel:
      return fmt::format("No ML model by the active ML model ID `{}` is present", ml_model_id_);
    case Kind::MissingMlModelBytes:
      return fmt::format("No bytes for the ML model with ID `{}` are present", ml_model_id_);
    case Kind::ReadMlModelBytes:
      return fmt::format("Error reading bytes of ML model with ID `{}` at path `{}`", ml_model_id_,
                         lossy_path_text(ml_model_path_));
  }
  return {};
}

Error::Error(Kind kind, ErrorLinkPtr source, bool with_backtrace) : kind_(kind), source_(std::move(source)) {
  // The trace is taken while the error is being built, so the stack still shows where the failure
  // was reported; its offsets are formatted only by `render_error_report`.
  if (with_backtrace) backtrace_ = capture_raw_backtrace();
}

Error Error::invalid_display(Display display) {
  Error error(Kind::InvalidDisplay, nullptr, false);
  // `display_text` dereferences `display_` for this kind without a test, so an error of kind
  // InvalidDisplay must have it set.
  error.display_ = display;
  return error;
}
// As in the factories below, the source moves into a shared link, so copying the resulting `Error`
// copies a pointer to it and not the source itself.
Error Error::io(IoError source) { return Error(Kind::IO, std::make_shared<IoError>(std::move(source)), true); }
Error Error::channel_recv(GeneralError source) {
  return Error(Kind::ChannelRecv, std::make_shared<GeneralError>(std::move(source)), true);
}
Error Error::framework(GeneralError source) {
  return Error(Kind::Framework, std::make_shared<GeneralError>(std::move(source)), true);
}
Error Error::windows(PlatformError source) {
  return Error(Kind::Windows, std::make_shared<PlatformError>(std::move(source)), true);
}
Error Error::ort(OrtError source) { return Error(Kind::ORT, std::make_shared<OrtError>(std::move(source)), true); }
Error Error::byte_track(GeneralError source) {
  return Error(Kind::ByteTrack, std::make_shared<GeneralError>(std::move(source)), true);
}
Error Error::json(GeneralError source) {
  return Error(Kind::JSON, std::make_shared<GeneralError>(std::move(source)), true);
}
Error Error::message_pack_encode(GeneralError source) {
  return Error(Kind::MessagePackEncode, std::make_shared<GeneralError>(std::move(source)), true);
}
Error Error::message_pack_decode(GeneralError source) {
  return Error(Kind::MessagePackDecode, std::make_shared<GeneralError>(std::move(source)), true);
}
Error Error::message_pack_decode_at_path(DecodeAtPathError source) {
  return Error(Kind::MessagePackDecodeAtPath, std::make_shared<DecodeAtPathError>(std::move(source)), true);
}
Error Error::http_client(GeneralError source) {
  return Error(Kind::HttpClient, std::make_shared<GeneralError>(std::move(source)), true);
}
Error Error::non_success_status_code_request_response(std::uint16_t status_code) {
  Error error(Kind::NonSuccessStatusCodeRequestResponse, nullptr, true);
  error.status_code_ = status_code;
  return error;
}
Error Error::image_encode() { return Error(Kind::ImageEncode, nullptr, true); }
Error Error::ml_model_load(MlModelLoadError source) {
  return Error(Kind::MlModelLoad, std::make_shared<MlModelLoadError>(std::move(source)), false);
}
Error Error::custom(GeneralError source) {
  return Error(Kind::Custom, std::make_shared<GeneralError>(std::move(source)), true);
}
Error Error::whatever(std::string message) { return whatever(std::move(message), ErrorLinkPtr{}); }
// The whole `Error` becomes the cause, so its own sources stay reachable through it and the chain
// grows by one link.
Error Error::whatever(std::string message, Error source) {
  return whatever(std::move(message), std::make_shared<Error>(std::move(source)));
}
// A null `source` is allowed and makes an error without a cause, which is how the overload taking
// only a message uses it.
Error Error::whatever(std::string message, ErrorLinkPtr source) {
  Error error(Kind::Whatever, std::move(source), true);
  error.message_ = std::move(message);
  return error;
}

Error framework_error(Error cause) {
  // Passing a framework error through keeps nested layers from stacking several "Framework error"
  // links; its original backtrace stays too, whereas the wrapping below takes a new one.
  if (cause.kind() == Error::Kind::Framework) return cause;
  return Error(Error::Kind::Framework, std::make_shared<Error>(std::move(cause)), true);
}

namespace {

struct Reason {
  std::uint16_t status;
  std::string_view phrase;
};

// The registered status codes; anything else has no standard phrase.
constexpr Reason kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

}  // namespace

// Looks the code up by a linear search, so the table needs no particular order. A code without an
// entry, such as 306, gives the placeholder. The returned view points at a string literal and
// stays valid for the whole run.
std::string_view http_reason_phrase(std::uint16_t status_code) {
  const auto* it =
      std::find_if(std::begin(kReasons), std::end(kReasons), [&](const Reason& r) { return r.status == status_code; });
  return it == std::end(kReasons) ? std::string_view("<unknown status code>") : it->phrase;
}

// Most kinds return a fixed label and leave the detail to the source link; use `error_chain_text`
// or `render_error_report` when the cause matters. The kinds that format a value read the field
// their factory filled in. A new kind needs a case here, or its text is empty.
std::string Error::display_text() const {
  switch (kind_) {
    case Kind::InvalidDisplay:
      return fmt::format(
          "The display `{}` is invalid. If the display was a monitor, then it likely got disconnected. If it was a "
          "window, then it likely got destroyed by the user or by another program",
          display_debug_string(*display_));
    case Kind::IO:
      return "IO error";
    case Kind::ChannelRecv:
      return "Channel receive error";
    case Kind::Framework:
      return "Framework error";
    case Kind::Windows:
      return "Windows error";
    case Kind::ORT:
      return "ORT error";
    case Kind::ByteTrack:
      return "Byte Track error";
    case Kind::JSON:
      return "JSON error";
    case Kind::MessagePackEncode:
      return "RMP encode error";
    case Kind::MessagePackDecode:
      return "RMP decode error";
    case Kind::MessagePackDecodeAtPath:
      return "RMP decode at path error";
    case Kind::HttpClient:
      return "HTTP client error";
    case Kind::NonSuccessStatusCodeRequestResponse:
      return fmt::format("Non-success status code request response: {} {}", status_code_,
                         http_reason_phrase(status_code_));
    case Kind::ImageEncode:
      return "Image encode error";
    case Kind::MlModelLoad:
      return "ML model load error";
    case Kind::Custom:
      return "Custom error";
    case Kind::Whatever:
      return message_;
  }
  return {};
}

void fmt_error_display(const Error& error, TextSink& sink) { (void)sink.write(error.display_text()); }

const ErrorLink* error_source(const Error& error) { return error.source(); }

// Writes piece by piece and stops at the first failed write, so on false the sink may already hold
// part of the report.
bool render_error_report(const Error& error, TextSink& sink) {
  if (!sink.write(error.display_text()) || !sink.write("\n") || !sink.write("\nWith cause chain:")) return false;
  std::size_t number = 0;
  // The walk starts at the error itself, so its text appears twice: as the heading and as entry 0,
  // with the direct cause as entry 1.
  for (const ErrorLink* link = &error; link != nullptr; link = link->source(), ++number) {
    if (!sink.write(fmt::format("\n   {}: {}", number, link->display_text()))) return false;
  }
  if (!sink.write("\n")) return false;
  // Only the outermost error's backtrace is printed; an `Error` further down the chain contributes
  // its text alone. Without a trace the section is left out.
  if (const RawBacktrace* trace = error.raw_backtrace()) {
    if (!sink.write("\nWith backtrace:") || !sink.write("\n")) return false;
    for (std::size_t i = 0; i < trace->offsets.size(); ++i) {
      // The width of 16 includes the "0x" prefix, leaving 14 zero-padded digits: 0x1a2b prints as
      // 0x00000000001a2b.
      if (!sink.write(fmt::format("   {}: {:#016x}\n", i, trace->offsets[i]))) return false;
    }
  }
  return true;
}

std::string render_error_report(const Error& error) {
  StringSink sink;
  (void)render_error_report(error, sink);
  return std::move(sink).str();
}

// Accepts any link, not just an `Error`, and adds no backtrace. An IO error built from errno 2
// reads "IO error: No such file or directory (os error 2)" on Linux.
std::string error_chain_text(const ErrorLink& error) {
  std::string text = error.display_text();
  for (const ErrorLink* link = error.source(); link != nullptr; link = link->source()) {
    text.append(": ");
    text.append(link->display_text());
  }
  return text;
}

}  // namespace tessaly
