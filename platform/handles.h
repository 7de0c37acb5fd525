#pragma once

// Owners of the C handles the platform layer uses: every handle is a std::unique_ptr
// released by its library's own call, and every file descriptor a UniqueFd.

#include <unistd.h>

#include <memory>
#include <utility>

namespace platform {

// Calls `release` on the handle; usable wherever a unique_ptr takes a deleter.
template <auto release>
struct Releaser {
  template <class T>
  void operator()(T* handle) const {
    release(handle);
  }
};

// A C handle of type T, released by `release`: Owned<spng_ctx, &spng_ctx_free>.
template <class T, auto release>
using Owned = std::unique_ptr<T, Releaser<release>>;

// Owns a file descriptor and closes it. Close errors are not reported: every caller that
// needs its data on disk has already synced it.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

}  // namespace platform
