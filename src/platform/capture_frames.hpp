#pragma once

// The buffers a capture fills: a fixed pool of them per size, each handed to the consumer inside a
// `FramePixels` and given back to the pool when that is dropped. Internal to the capture.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/shm.hpp"
#include "platform/x11.hpp"

namespace tessaly::platform {

// One for the consumer's last frame, one waiting in the channel, one being captured: with two, a consumer
// that keeps its last frame stops the capture, and the frame waiting in the channel ages through the
// consumer's whole turn.
inline constexpr std::size_t kFramePoolSize = 3;

struct FrameBuffer {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t generation = 0;
  std::optional<ShmSegment> shm;
  std::unique_ptr<std::uint8_t[]> plain;

  std::uint32_t stride() const { return width * 4; }
  std::uint8_t* data() const { return shm ? shm->data() : plain.get(); }
};

struct FramePool {
  std::mutex lock;
  std::vector<std::unique_ptr<FrameBuffer>> returned;
  bool closed = false;
  Wakeup wakeup;  // also wakes the capture thread for stop and resize
};

}  // namespace tessaly::platform
