#pragma once

// A log sink that hands every INFO-and-above message of the program to a channel, so a test waits for a named line
// instead of for time to pass.

#include <chrono>
#include <memory>
#include <string>

#include "core/channel.hpp"
#include "core/log.hpp"

namespace tessaly::app::testing {

class LogChannel {
 public:
  LogChannel() {
    auto [tx, rx] = core::unbounded_channel<std::string>();
    rx_.emplace(std::move(rx));
    sink_ = std::make_shared<Sink>(std::move(tx));
    core::log::register_sink(sink_);
  }
  ~LogChannel() { core::log::unregister_sink(sink_.get()); }

  // Messages up to and including the first that equals `message` (or starts with it when `prefix`).
  std::vector<std::string> until(std::string_view message, bool prefix = false) {
    std::vector<std::string> seen;
    for (;;) {
      auto next = rx_->recv_for(std::chrono::seconds(30));
      if (!next) {
        seen.push_back("<timed out waiting for: " + std::string(message) + ">");
        return seen;
      }
      seen.push_back(*next);
      if (*next == message || (prefix && next->starts_with(message))) return seen;
    }
  }

 private:
  class Sink final : public core::log::Sink {
   public:
    explicit Sink(core::Sender<std::string> tx) : core::log::Sink(core::log::Level::Info), tx_(std::move(tx)) {}
    // Only the program's own lines: the toolkit's forwarded records (accessibility bus warnings, say)
    // come at any moment.
    void write(const core::log::Event& event) override {
      if (event.target.starts_with("tessaly_lib")) (void)tx_.send(event.message);
    }

   private:
    core::Sender<std::string> tx_;
  };

  std::optional<core::Receiver<std::string>> rx_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace tessaly::app::testing
