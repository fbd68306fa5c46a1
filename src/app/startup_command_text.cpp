/*
 * Turns a start-up command into one line of text for the log. `startup_command_debug` builds the
 * outer form and passes a monitor's device name through `quoted`, which walks the name one UTF-8
 * sequence at a time, so that control characters become escapes and other characters stay
 * readable.
 */
#include <fmt/format.h>

#include "app/startup_command.hpp"

namespace tessaly::app {
namespace {

// One UTF-8 sequence starting at `i`; 1 for a stray byte.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The cut keeps a sequence that the text's end breaks off within bounds: a last byte 0xE2 asks
    // for 3 bytes, gets 1 and is copied as it stands.
    const std::size_t n = std::min(sequence_length(lead), text.size() - i);
    if (n == 1) {
      switch (lead) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\0':
          out += "\\0";
          break;
        default:
          if (lead < 0x20 || lead == 0x7F)
            out += fmt::format("\\u{{{:x}}}", lead);
          else
            out += static_cast<char>(lead);
      }
    } else if (n == 2 && lead == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      // C1 controls, U+0080 to U+009F.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string startup_command_debug(const StartupCommand& command) {
  std::string display = "None";
  if (command.display) {
    // A new alternative in `StartupDisplay` needs its own branch here, or the lambda would end
    // without returning a string.
    display = std::visit(
        [](const auto& d) -> std::string {
          using T = std::decay_t<decltype(d)>;
          if constexpr (std::is_same_v<T, MonitorIndex>) return fmt::format("Some(MonitorIndex({}))", d.value);
          if constexpr (std::is_same_v<T, MonitorDeviceName>)
            return fmt::format("Some(MonitorDeviceName({}))", app::quoted(d.value));
          if constexpr (std::is_same_v<T, WindowId>) return fmt::format("Some(WindowId({}))", d.value);
        },
        *command.display);
  }
  return fmt::format("StartupCommand {{ display: {}, background: {}, exit: {} }}", display, command.background,
                     command.exit);
}

}  // namespace tessaly::app
