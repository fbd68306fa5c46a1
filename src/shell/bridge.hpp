#pragma once

// The page bridge's host side: a page command as the router receives it, and the one-shot answer to it.
// The wire protocol (`{"id","cmd","args"}` in, `window.__tessaly.resolve/emit` out) stays inside the layer.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessaly::shell {

namespace detail {
struct ResolverState;
}

// The window and call an event answers, so that window can recognise its own echo.
struct EventOrigin {
  std::string window;
  std::int64_t id = 0;
  friend bool operator==(const EventOrigin&, const EventOrigin&) = default;
};

// Answers one page call, once, from any thread. Move-only. Released unanswered, it rejects the call
// (the page's promise never hangs) and logs ERROR: a router that forgets to answer is a fault.
class Resolver {
 public:
  explicit Resolver(std::shared_ptr<detail::ResolverState> state);
  Resolver(Resolver&&) noexcept = default;
  Resolver& operator=(Resolver&& other) noexcept;
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;
  ~Resolver();

  // The page's call resolves with `value`.
  void resolve(const nlohmann::json& value);
  // The page's call rejects with `text` as its error message.
  void reject(const std::string& text);
  // Whether an answer was given already (a second answer is ignored and logged).
  bool answered() const;

 private:
  void answer(bool ok, const nlohmann::json& payload);
  std::shared_ptr<detail::ResolverState> state_;
};

// One page command for the router: its name, its arguments (JSON null when the page gave none), the
// label of the calling window and the call's id (for event origins).
struct Invocation {
  std::string cmd;
  nlohmann::json args;
  std::string window_label;
  std::int64_t id = 0;
  Resolver resolver;

  EventOrigin origin() const { return {window_label, id}; }
};

// The names of the commands the layer answers itself, in its table's order.
std::vector<std::string_view> framework_command_names();

class AppHandle;

// Called on the main thread, with the application that received it, for every command the layer does not
// answer itself. It may answer at once or move the invocation to another thread and answer there.
using Router = std::function<void(const AppHandle& app, Invocation)>;

}  // namespace tessaly::shell
