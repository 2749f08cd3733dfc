// Small POSIX helpers of the peer: the platform layer's owned descriptor,
// and a thread that sleeps in poll() until it is told to stop.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <thread>
#include <utility>

#include "platform/linux/fd.h"

namespace mox::moxpeer {

using platform_linux::UniqueFd;

/// A thread running `body(cancel_fd)`, which must sleep in poll() with
/// `cancel_fd` among its descriptors and return once it is readable.
/// Destruction makes it readable and joins the thread.
class CancellableThread {
 public:
  CancellableThread() = default;
  ~CancellableThread() { Stop(); }
  CancellableThread(const CancellableThread&) = delete;
  CancellableThread& operator=(const CancellableThread&) = delete;

  /// Makes the cancel descriptor. False, with errno set, when the system
  /// refuses it.
  [[nodiscard]] bool Open() {
    cancel_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    return static_cast<bool>(cancel_);
  }

  /// Runs the body on a new thread; after a successful Open, once.
  void Start(std::function<void(int cancel_fd)> body) {
    thread_ = std::thread([this, body = std::move(body)] { body(cancel_.get()); });
  }

  /// Wakes the body and waits for it to return. Idempotent.
  void Stop() {
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    while (::write(cancel_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
  }

 private:
  UniqueFd cancel_;
  std::thread thread_;
};

}  // namespace mox::moxpeer
