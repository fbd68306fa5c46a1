#pragma once

// One display process: sets up everything the instance needs on its display, marks the instance
// running, then takes messages and captured frames (messages first) until it is told to return, its
// display goes away or a step fails; everything is released in reverse order of creation.

#include <functional>
#include <memory>

#include "config/state_records.hpp"
#include "core/clock.hpp"
#include "core/display.hpp"
#include "core/error.hpp"
#include "display_process/app_hooks.hpp"
#include "display_process/graphics_environment.hpp"
#include "display_process/messages.hpp"
#include "display_process/surface.hpp"
#include "display_process/window_attributes.hpp"
#include "inference/sectioner.hpp"
#include "platform/capture.hpp"
#include "platform/overlay.hpp"

namespace tessaly::display_process {

// What the loop takes from its surroundings besides its inputs; tests replace the clock, the run time
// and the graphics environment, and can turn MIT-SHM off.
struct DisplayProcessOptions {
  const core::Clock* clock = &core::real_clock();
  // Where the loop gets its graphics environment; none: a cell of the loop's own.
  GraphicsEnvironmentCell* graphics = nullptr;
  inference::InferenceContext inference = inference::InferenceContext::global();
  platform::CaptureOptions capture;
  platform::PresenterOptions presenter;
  // Called on the loop's thread after each frame has been presented, with the picture it presented (tests
  // and the benchmark count and inspect them).
  std::function<void(const FrameSurface&)> on_frame_presented;
  // The desktop the window attribute monitor works on; none: the X11 one over a connection of its own.
  std::shared_ptr<WindowAttributeService> window_attributes;
};

// Runs on its own thread of the blocking pool for the instance's whole life. Success means a `Return`
// ended it; every failure ends it with that error (the task logs it).
Result<void> display_process_main_loop(std::shared_ptr<const AppHooks> hooks, config::PersistentState state,
                                       double text_scale_factor, Display display, MessageSender sender,
                                       MessageReceiver receiver, const DisplayProcessOptions& options = {});

}  // namespace tessaly::display_process
