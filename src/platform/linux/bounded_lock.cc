#include "platform/linux/bounded_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "platform/linux/futex.h"
#include "platform/linux/ofd_lock.h"

namespace mox::platform_linux {
namespace {

constexpr std::uint32_t kWaiting = 0;
constexpr std::uint32_t kDone = 1;

// A small stack is plenty: the helper makes one system call. The C library
// keeps stacks of ended threads for reuse, so a second wait costs no mmap.
constexpr std::size_t kHelperStack = 64 * 1024;

// What the caller and its helper share; it lives on the caller's stack,
// which outlives the helper (the caller always joins it).
struct LockWait {
  int fd;
  struct flock lock;
  std::uint32_t state;  // a futex word: kWaiting, then kDone
  int error;
};

// The helper: blocks in F_OFD_SETLKW until the lock is granted or it is
// cancelled there. It has no cancellation point after the fcntl, so once
// the fcntl has returned, the outcome is always recorded.
// Not instrumented by AddressSanitizer: a cancellation unwinds this frame
// without running its epilogue, which would leave its red zones poisoned on
// the thread's stack, and the sanitizer's own clean-up at the thread's end
// would then trip over them.
[[gnu::no_sanitize_address]] void* WaitForLock(void* argument) {
  auto* wait = static_cast<LockWait*>(argument);
  int rc;
  do {
    rc = ::fcntl(wait->fd, F_OFD_SETLKW, &wait->lock);
  } while (rc < 0 && errno == EINTR);
  wait->error = rc < 0 ? errno : 0;
  std::atomic_ref<std::uint32_t>(wait->state).store(kDone, std::memory_order_release);
  FutexWakeAll(&wait->state);
  return nullptr;
}

// Starts the helper with every signal blocked, so that it never takes a
// signal meant for the program's own threads (the C library's cancellation
// signal cannot be blocked).
bool StartHelper(pthread_t* thread, LockWait* wait) {
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return false;
  ::pthread_attr_setstacksize(&attributes, kHelperStack);
  sigset_t all;
  sigset_t before;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  const int rc = ::pthread_create(thread, &attributes, WaitForLock, wait);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::pthread_attr_destroy(&attributes);
  return rc == 0;
}

}  // namespace

int LockWithin(int fd, short type, off_t byte, std::chrono::milliseconds limit) {
  const int first = TryLock(fd, type, byte);
  if (first != EAGAIN && first != EACCES) return first;

  const Deadline deadline(static_cast<std::uint32_t>(limit.count()));
  LockWait wait{};
  wait.fd = fd;
  wait.lock.l_type = type;
  wait.lock.l_whence = SEEK_SET;
  wait.lock.l_start = byte;
  wait.lock.l_len = 1;
  wait.lock.l_pid = 0;
  wait.state = kWaiting;
  pthread_t helper;
  // Without a helper there is no way to wait with a bound: fail rather than
  // wait without one.
  if (!StartHelper(&helper, &wait)) return first;

  std::atomic_ref<std::uint32_t> state(wait.state);
  while (state.load(std::memory_order_acquire) == kWaiting) {
    if (FutexWait(&wait.state, kWaiting, deadline.get()) == ETIMEDOUT) break;
  }
  // Cancelling a helper that has already recorded its outcome changes
  // nothing: it has no cancellation point left.
  if (state.load(std::memory_order_acquire) == kWaiting) ::pthread_cancel(helper);
  void* result = nullptr;
  ::pthread_join(helper, &result);
  if (result == PTHREAD_CANCELED) {
    // The lock may have been granted just as the cancellation struck, with
    // nobody left to say so. The byte was not locked by this description
    // before, so unlocking it gives up only what the helper may have got.
    static_cast<void>(TryLock(fd, F_UNLCK, byte));
    return ETIMEDOUT;
  }
  return wait.error;
}

}  // namespace mox::platform_linux
