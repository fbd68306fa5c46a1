#pragma once

// The process-wide graphics environment: what every display process draws with. Here it is the CPU
// rasteriser, so creating it only names the renderer in use; it is still made once, on first use, and its
// outcome (an environment or the error) is kept for the life of the process: a failed creation is never
// tried again.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace tessaly::display_process {

struct GraphicsEnvironment {
  std::string renderer;  // "CPU raster (Cairo)"
};

// Thread rule: any thread may access the cell at once; the first access runs the creator on its own
// thread while the others wait for it (std::call_once), and the stored outcome never changes afterwards.
class GraphicsEnvironmentCell {
 public:
  using Creator = std::function<Result<GraphicsEnvironment>()>;
  explicit GraphicsEnvironmentCell(Creator creator) : creator_(std::move(creator)) {}

  // The environment, or a copy of the stored creation error.
  Result<const GraphicsEnvironment*> try_get();
  // For code that runs after a successful `try_get` on its path: a stored error here is a broken
  // invariant and panics with "Failed to initialize GraphicsEnvironment".
  const GraphicsEnvironment& get();

 private:
  void init();
  Creator creator_;
  std::once_flag once_;
  std::optional<Result<GraphicsEnvironment>> outcome_;
};

// The process's cell, whose creator logs the renderer in use.
GraphicsEnvironmentCell& process_graphics_environment();
Result<const GraphicsEnvironment*> try_graphics_environment();
const GraphicsEnvironment& graphics_environment();

}  // namespace tessaly::display_process
