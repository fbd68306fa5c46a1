#include "core/panic.hpp"

#include <cstdio>
#include <mutex>

// libbacktrace (shipped with GCC) reads the debug information, so call stacks name functions and lines.
#define BOOST_STACKTRACE_USE_BACKTRACE
#include <boost/stacktrace.hpp>

#include "core/log.hpp"

namespace tessaly {
namespace {

// Process-wide, like the terminate handler it stands beside: a panic may start on any thread, and the hook
// it runs is the one the program installed once at start.
std::mutex& hook_lock() {
  static std::mutex lock;
  return lock;
}

PanicHook& installed_hook() {
  static PanicHook hook;
  return hook;
}

// The handler std::set_terminate replaced, which is itself process-wide.
std::terminate_handler previous_terminate = nullptr;

[[noreturn]] void on_terminate() {
  // An exception that escaped every boundary: report it like a panic unless it already was one.
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const Panic&) {
    } catch (const std::exception& e) {
      run_panic_hook(PanicInfo{std::nullopt, std::string(e.what())});
    } catch (...) {
      run_panic_hook(PanicInfo{std::nullopt, std::nullopt});
    }
  }
  if (previous_terminate != nullptr) previous_terminate();
  std::abort();
}

}  // namespace

void fmt_panic_info(const PanicInfo& info, TextSink& sink) {
  std::string text = "panicked at ";
  if (info.location) {
    fmt::format_to(std::back_inserter(text), "{}:{}:{}", info.location->file, info.location->line,
                   info.location->column);
  } else {
    // An exception from outside our panic path carries no location.
    text.append("<unknown location>");
  }
  if (info.payload) {
    text.append(":\n");
    text.append(*info.payload);
  }
  (void)sink.write(text);
}

std::string panic_info_text(const PanicInfo& info) {
  StringSink sink;
  fmt_panic_info(info, sink);
  return std::move(sink).str();
}

Panic::Panic(PanicInfo info) : info_(std::move(info)), text_(panic_info_text(info_)) {}

namespace {
// Per thread: a panic message names the thread it happened on.
thread_local std::string thread_name = "<unnamed>";
}  // namespace

void set_current_thread_name(std::string name) { thread_name = std::move(name); }
const std::string& current_thread_name() { return thread_name; }

void default_panic_hook(const PanicInfo& info) {
  const std::string text = fmt::format("thread '{}' {}\n", current_thread_name(), panic_info_text(info));
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

PanicHook take_panic_hook() {
  std::lock_guard guard(hook_lock());
  PanicHook hook = std::move(installed_hook());
  installed_hook() = nullptr;
  if (!hook) return default_panic_hook;
  return hook;
}

void set_panic_hook(PanicHook hook) {
  std::lock_guard guard(hook_lock());
  installed_hook() = std::move(hook);
}

void panic_hook_body(const PanicInfo& info, const PanicHook& previous) {
  if (core::log::enabled(core::log::Level::Error)) {
    core::log::Event event;
    event.level = core::log::Level::Error;
    event.target = "panic";
    event.file = __FILE__;
    event.line = __LINE__;
    event.fields.push_back(
        {"message", panic_info_text(info) + "\n" + boost::stacktrace::to_string(boost::stacktrace::stacktrace())});
    core::log::emit(std::move(event));
  }
  if (previous) previous(info);
}

void install_panic_hook() {
  // Once per process: a second install would chain the hook to itself.
  static std::once_flag once;
  std::call_once(once, [] {
    PanicHook previous = take_panic_hook();
    set_panic_hook([previous = std::move(previous)](const PanicInfo& info) { panic_hook_body(info, previous); });
    previous_terminate = std::set_terminate(on_terminate);
  });
}

void run_panic_hook(const PanicInfo& info) {
  PanicHook hook;
  {
    std::lock_guard guard(hook_lock());
    hook = installed_hook();
  }
  if (!hook) hook = default_panic_hook;
  try {
    hook(info);
  } catch (...) {
    // A hook that throws must not turn one panic into two.
  }
}

void panic(std::string message, std::source_location location) {
  PanicInfo info{PanicLocation{location.file_name(), location.line(), location.column()}, std::move(message)};
  run_panic_hook(info);
  throw Panic(std::move(info));
}

}  // namespace tessaly
