#pragma once

// The periodic performance lines of the log: the summary every 10 s, the detail line every 2 s when
// performance logging is on.

#include <string>

#include "display_process/paint_frame.hpp"
#include "inference/sectioner.hpp"

namespace tessaly::display_process {

// "FPS:  60.0 | FPS (1% Low):  30.0 | Latency: 12.3ms | …": each value right-aligned in its width.
std::string performance_summary_line(const OverlayFigures& figures);

// "Perf detail | fps=60.0 fps_1pct_low=30.0 latency_ms=12.34 …": a phase without a value reads 0.00.
std::string performance_detail_line(const OverlayFigures& figures, const inference::InferenceOutputs& outputs);

}  // namespace tessaly::display_process
