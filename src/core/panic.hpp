#pragma once

// Panics are programming errors. `TESSALY_PANIC` runs the panic hook (which logs the location, the
// message and the call stack, then calls the hook installed before it) and throws `Panic`, which unwinds
// to the boundary of the thread or task, where `catch_panic` stops it.

#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "core/text_sink.hpp"

namespace tessaly {

struct PanicLocation {
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

struct PanicInfo {
  std::optional<PanicLocation> location;
  // The message when the payload is text; a payload of another type has none.
  std::optional<std::string> payload;
};

// "panicked at F:L:C" then ":\n" and the message when the payload is text.
void fmt_panic_info(const PanicInfo& info, TextSink& sink);
std::string panic_info_text(const PanicInfo& info);

class Panic : public std::exception {
 public:
  explicit Panic(PanicInfo info);
  const PanicInfo& info() const { return info_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  PanicInfo info_;
  std::string text_;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Thread rule: the hook is process-wide and these functions may be called from any thread; the installed
// hook is guarded by one lock, and `run_panic_hook` runs a copy of it outside that lock (so a hook may
// panic or set hooks itself, and several threads may run it at once). Thread names are per thread.

// The hook that runs when nothing else is installed: writes "thread '<name>' " and the panic text to stderr.
void default_panic_hook(const PanicInfo& info);
// Removes and returns the installed hook (the default one when none was installed).
PanicHook take_panic_hook();
void set_panic_hook(PanicHook hook);

// Logs the panic at error level with target "panic" (field `message`: the panic text, "\n", the call
// stack), when error events are enabled, then calls `previous`.
void panic_hook_body(const PanicInfo& info, const PanicHook& previous);

// Installs `panic_hook_body` over the current hook, once, and routes uncaught exceptions reaching
// std::terminate through the hooks too.
void install_panic_hook();

// Runs the hooks for `info` (used by `panic` and by boundaries that meet a foreign exception).
void run_panic_hook(const PanicInfo& info);

[[noreturn]] void panic(std::string message, std::source_location location = std::source_location::current());

// The name threads report in panics and logs; "main" for the main thread once `set_current_thread_name`
// was called there.
void set_current_thread_name(std::string name);
const std::string& current_thread_name();

// Calls `f`; a panic (or any other exception, which is a programming error too) that escapes it is stopped
// here and returned. A foreign exception has not been through the hooks yet, so they run for it now.
template <class F>
auto catch_panic(F&& f) -> std::expected<std::invoke_result_t<F>, PanicInfo> {
  using R = std::invoke_result_t<F>;
  try {
    if constexpr (std::is_void_v<R>) {
      std::forward<F>(f)();
      return {};
    } else {
      return std::forward<F>(f)();
    }
  } catch (const Panic& p) {
    return std::unexpected(p.info());
  } catch (const std::exception& e) {
    PanicInfo info{std::nullopt, std::string(e.what())};
    run_panic_hook(info);
    return std::unexpected(std::move(info));
  } catch (...) {
    PanicInfo info{std::nullopt, std::nullopt};
    run_panic_hook(info);
    return std::unexpected(std::move(info));
  }
}

}  // namespace tessaly

#define TESSALY_PANIC(...) ::tessaly::panic(fmt::format(__VA_ARGS__))
