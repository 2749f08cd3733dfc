/*
 * Implements the futex waits and wakes together with the absolute deadline they share. A Deadline
 * is fixed once, from a millisecond timeout, as a CLOCK_MONOTONIC instant, so a caller that waits
 * again after an early wake keeps the same end time. Failures come back as errno values.
 */
#include "platform/linux/futex.h"

#include <errno.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdint>

#include "platform/system_ops.h"

#ifndef SYS_futex_waitv
#define SYS_futex_waitv 449
#endif

namespace mox::platform_linux {

Deadline::Deadline(std::uint32_t timeout_ms) : infinite_(timeout_ms == kInfinite) {
  if (infinite_) return;
  ::clock_gettime(CLOCK_MONOTONIC, &at_);
  // Example: a 2500 ms timeout taken at 10 s 800000000 ns gives 12 s 1300000000 ns, which the
  // carry below turns into 13 s 300000000 ns.
  at_.tv_sec += timeout_ms / 1000;
  at_.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
  // Both nanosecond terms are below one second, so a single carry is enough.
  if (at_.tv_nsec >= 1000000000L) {
    at_.tv_nsec -= 1000000000L;
    ++at_.tv_sec;
  }
}

bool Deadline::Passed() const {
  if (infinite_) return false;
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // Reaching the deadline exactly counts as passed.
  return now.tv_sec > at_.tv_sec || (now.tv_sec == at_.tv_sec && now.tv_nsec >= at_.tv_nsec);
}

std::int64_t Deadline::ns() const {
  if (infinite_) return INT64_MAX;
  return static_cast<std::int64_t>(at_.tv_sec) * 1000000000 + at_.tv_nsec;
}

int FutexWait(std::uint32_t* word, std::uint32_t expected, const timespec* deadline) {
  // FUTEX_WAIT_BITSET takes an absolute CLOCK_MONOTONIC deadline.
  const long rc = ::syscall(SYS_futex, word, FUTEX_WAIT_BITSET, expected, deadline, nullptr,
                            FUTEX_BITSET_MATCH_ANY);
  return rc < 0 ? errno : 0;
}

void FutexWakeAll(std::uint32_t* word) {
  ::syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

void FutexWakePrivate(std::uint32_t* word) {
  ::syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

int FutexWaitAny(const std::uint32_t* const* words, const std::uint32_t* expected,
                 std::size_t count, const timespec* deadline, std::size_t private_from) {
  // Checked before filling the fixed array, which holds no more than kMaxFutexWaiters entries.
  if (count > kMaxFutexWaiters) return EINVAL;
  std::array<futex_waitv, kMaxFutexWaiters> waiters;  // only `count` are used
  for (std::size_t i = 0; i < count; ++i) {
    waiters[i].val = expected[i];
    waiters[i].uaddr = reinterpret_cast<std::uintptr_t>(words[i]);
    // Words in the object files are shared: no FUTEX_PRIVATE_FLAG on them.
    waiters[i].flags = i < private_from ? FUTEX_32 : FUTEX_32 | FUTEX_PRIVATE_FLAG;
    // The kernel rejects a nonzero reserved field with EINVAL.
    waiters[i].__reserved = 0;
  }
  // CLOCK_MONOTONIC here matches the clock Deadline reads.
  const long rc = ::syscall(SYS_futex_waitv, waiters.data(), static_cast<unsigned>(count), 0u,
                            deadline, CLOCK_MONOTONIC);
  return rc < 0 ? errno : 0;
}

}  // namespace mox::platform_linux
