#pragma once

// Memory shared with the X server (MIT-SHM), so that images move without going through the socket.

#include <cstddef>
#include <cstdint>

#include <xcb/shm.h>

#include "core/error.hpp"
#include "platform/x11.hpp"

namespace tessaly::platform {

class ShmSegment {
 public:
  // Creates `size` bytes and attaches them to the server through `c`.
  static Result<ShmSegment> create(const Connection& c, std::size_t size);

  ShmSegment(ShmSegment&& other) noexcept;
  ShmSegment& operator=(ShmSegment&& other) noexcept;
  ShmSegment(const ShmSegment&) = delete;
  ShmSegment& operator=(const ShmSegment&) = delete;
  // Unmaps the memory. The server's attachment ends with `detach` or with the connection.
  ~ShmSegment();

  // Tells the server to let go of the segment (on the connection that attached it).
  void detach(const Connection& c);

  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  xcb_shm_seg_t seg() const { return seg_; }

 private:
  ShmSegment(std::uint8_t* data, std::size_t size, xcb_shm_seg_t seg) : data_(data), size_(size), seg_(seg) {}
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  xcb_shm_seg_t seg_ = 0;
};

}  // namespace tessaly::platform
