// Descriptors and the system calls around them, every interruptible call
// retried on EINTR.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace mox::platform_linux {

/// Owns one descriptor and closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

/// openat(2), retried on EINTR. Returns the descriptor or -1 with errno set.
int OpenAt(int dir, const char* name, int flags, mode_t mode = 0);

/// Writes all of `data`; false on an error other than EINTR.
[[nodiscard]] bool WriteAll(int fd, const char* data, std::size_t size);

/// The working directory's path, however long; empty when it has none.
std::string CurrentDirectory();

}  // namespace mox::platform_linux
