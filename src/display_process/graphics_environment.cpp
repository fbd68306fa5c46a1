/*
 * Creates the environment once and keeps the outcome. Both accessors run `init` first and then
 * read what it stored: one hands a failure back as an error, the other panics with it.
 */
#include "display_process/graphics_environment.hpp"

#include "core/log.hpp"
#include "core/panic.hpp"

namespace tessaly::display_process {

namespace {
constexpr std::string_view kGraphicsEnvironmentLogTarget = "tessaly_lib::display_process";
}  // namespace

Result<GraphicsEnvironment> new_graphics_environment() {
  GraphicsEnvironment env{"CPU raster (Cairo)"};
  TESSALY_INFO_TO(kGraphicsEnvironmentLogTarget, "Graphics renderer in use: {}", env.renderer);
  return env;
}

void GraphicsEnvironmentCell::init() {
  std::call_once(once_, [this] {
    // A creator that panics leaves the flag unset, and so would run again: store its failure instead.
    auto made = catch_panic([this] { return creator_(); });
    // Only a panic takes the other branch; an error the creator returns is stored here as it is.
    if (made)
      outcome_.emplace(std::move(*made));
    else
      outcome_.emplace(std::unexpected(Error::whatever(
          fmt::format("The graphics environment's creation panicked: {}", made.error().payload.value_or("-")))));
  });
}

Result<const GraphicsEnvironment*> GraphicsEnvironmentCell::try_get() {
  init();
  if (!*outcome_) return std::unexpected(outcome_->error());
  // Points into the cell's own storage, so it must not be used after the cell is gone.
  return &**outcome_;
}

const GraphicsEnvironment& GraphicsEnvironmentCell::get() {
  init();
  if (!*outcome_) TESSALY_PANIC("Failed to initialize GraphicsEnvironment: {}", error_chain_text(outcome_->error()));
  return **outcome_;
}

}  // namespace tessaly::display_process
