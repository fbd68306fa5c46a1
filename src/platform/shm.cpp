/*
 * Allocates System V shared memory and maps it both here and in the X server. `create` undoes its
 * earlier steps when a later one fails. Afterwards the two mappings end separately: the destructor
 * drops this process's, `detach` the server's.
 */
#include "platform/shm.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tessaly::platform {

Result<ShmSegment> ShmSegment::create(const Connection& c, std::size_t size) {
  if (!c.has_shm()) return std::unexpected(platform_error("The X server offers no MIT-SHM"));
  const int id = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (id < 0) {
    const int err = errno;
    return std::unexpected(platform_error(fmt::format("shmget of {} bytes failed: {}", size, std::strerror(err)), err));
  }
  void* mem = ::shmat(id, nullptr, 0);
  if (mem == reinterpret_cast<void*>(-1)) {
    // Saved first, as the `shmctl` below may overwrite errno.
    const int err = errno;
    ::shmctl(id, IPC_RMID, nullptr);
    return std::unexpected(platform_error(fmt::format("shmat failed: {}", std::strerror(err)), err));
  }
  const xcb_shm_seg_t seg = xcb_generate_id(c.get());
  // Checked, because the outcome must be known before the id is marked removed.
  auto attached = c.check(xcb_shm_attach_checked(c.get(), seg, static_cast<std::uint32_t>(id), 0), "ShmAttach");
  // Once both sides are attached the id is no longer needed: marking it removed frees the memory when
  // the last of them detaches, even if this process dies.
  ::shmctl(id, IPC_RMID, nullptr);
  if (!attached) {
    ::shmdt(mem);
    return std::unexpected(std::move(attached).error());
  }
  return ShmSegment(static_cast<std::uint8_t*>(mem), size, seg);
}

// The moved-from segment keeps its size but has null data, so its destructor unmaps nothing.
ShmSegment::ShmSegment(ShmSegment&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(other.size_), seg_(std::exchange(other.seg_, 0)) {}

ShmSegment& ShmSegment::operator=(ShmSegment&& other) noexcept {
  if (this != &other) {
    // `gone` unmaps the old memory on leaving this block; no detach is sent for it.
    ShmSegment gone(std::move(*this));
    data_ = std::exchange(other.data_, nullptr);
    size_ = other.size_;
    seg_ = std::exchange(other.seg_, 0);
  }
  return *this;
}

ShmSegment::~ShmSegment() {
  if (data_) ::shmdt(data_);
}

void ShmSegment::detach(const Connection& c) {
  // Zero after a move or an earlier detach, so repeating the call is harmless.
  if (seg_ == 0) return;
  xcb_shm_detach(c.get(), seg_);
  seg_ = 0;
}

}  // namespace tessaly::platform
