#pragma once

#include <cstdint>

namespace tessaly::canvas {

// What a picture shows beyond its edges.
enum class TileMode : std::uint8_t {
  Clamp,   // the edge pixels go on
  Repeat,  // the picture again
  Mirror,  // the picture reflected
  Decal,   // transparent
};

// How a picture is read between its pixel centres.
enum class FilterMode : std::uint8_t {
  Nearest,
  Linear,
  Cubic,  // a smooth resampler for scaled pictures
};

}  // namespace tessaly::canvas
