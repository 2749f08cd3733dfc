// Shared futex waits with an absolute deadline. The words live in file
// mappings that other processes map too, so FUTEX_PRIVATE_FLAG is never
// used.
#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>

namespace mox::platform_linux {

/// An absolute CLOCK_MONOTONIC deadline, or none for kInfinite.
class Deadline {
 public:
  explicit Deadline(std::uint32_t timeout_ms);

  /// The deadline for the futex calls; null when there is none.
  const timespec* get() const { return infinite_ ? nullptr : &at_; }
  bool Passed() const;
  /// The deadline in CLOCK_MONOTONIC nanoseconds; INT64_MAX when none.
  std::int64_t ns() const;

 private:
  bool infinite_;
  timespec at_{};
};

/// Sleeps while `*word` equals `expected`, until woken or the deadline.
/// Returns 0 or the error (ETIMEDOUT, EAGAIN when the word differed, EINTR).
int FutexWait(std::uint32_t* word, std::uint32_t expected, const timespec* deadline);

/// Wakes every waiter on the word, in any process.
void FutexWakeAll(std::uint32_t* word);

/// Most words one FutexWaitAny takes (the kernel's limit).
inline constexpr std::size_t kMaxFutexWaiters = 128;

/// Sleeps until one of the words differs from its expected value (Linux 5.16
/// and later; ENOSYS before). At most kMaxFutexWaiters words. The words from
/// index `private_from` on are this process's own memory, waited for as
/// private futexes (woken by FutexWakePrivate); the others are shared.
/// Returns 0 or the error.
int FutexWaitAny(const std::uint32_t* const* words, const std::uint32_t* expected,
                 std::size_t count, const timespec* deadline, std::size_t private_from);

/// Wakes every waiter on a word of this process's own memory.
void FutexWakePrivate(std::uint32_t* word);

}  // namespace mox::platform_linux
