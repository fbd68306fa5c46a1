#pragma once

// The graphics environment: what every display process draws with. Here it is the CPU rasteriser, so
// creating it only names the renderer in use; its cell still makes it once, on first use, and keeps the
// outcome (an environment or the error) for the cell's life: a failed creation is never tried again.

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

// The creator of the environment: logs the renderer in use.
Result<GraphicsEnvironment> new_graphics_environment();

}  // namespace tessaly::display_process
