#include "platform/linux/event_wait.h"

#include <errno.h>

#include <array>
#include <atomic>

namespace mox::platform_linux {
namespace {

std::uint32_t Load(std::uint32_t* word) {
  return std::atomic_ref<std::uint32_t>(*word).load(std::memory_order_acquire);
}

}  // namespace

// All words read signalled, and a second reading found none changed. Since
// every change alters its word for good, each event was signalled over an
// interval that contains the moment the first reading ended.
WaitResult WaitAll(std::uint32_t* const* words, std::size_t count, const Deadline& deadline) {
  std::array<std::uint32_t, kMaxWaitEvents> seen;
  for (;;) {
    std::size_t first_clear = count;
    for (std::size_t i = 0; i < count; ++i) {
      seen[i] = Load(words[i]);
      if ((seen[i] & 1u) == 0 && first_clear == count) first_clear = i;
    }
    if (first_clear == count) {
      bool unchanged = true;
      for (std::size_t i = 0; i < count && unchanged; ++i) unchanged = Load(words[i]) == seen[i];
      if (unchanged) return WaitResult::all_signalled;
      continue;
    }
    if (deadline.Passed()) return WaitResult::timed_out;
    // Nothing can succeed before this event is set: sleep on it alone.
    const int rc = FutexWait(words[first_clear], seen[first_clear], deadline.get());
    if (rc == ETIMEDOUT) return WaitResult::timed_out;
    if (rc != 0 && rc != EAGAIN && rc != EINTR) return WaitResult::failed;
  }
}

WaitResult WaitAny(std::uint32_t* const* words, std::size_t count, const Deadline& deadline) {
  std::array<std::uint32_t, kMaxWaitEvents> seen;
  for (;;) {
    for (std::size_t i = 0; i < count; ++i) {
      seen[i] = Load(words[i]);
      if ((seen[i] & 1u) != 0) return WaitResult::all_signalled;
    }
    if (deadline.Passed()) return WaitResult::timed_out;
    const int rc = count == 1 ? FutexWait(words[0], seen[0], deadline.get())
                              : FutexWaitAny(words, seen.data(), count, deadline.get());
    if (rc == ETIMEDOUT) return WaitResult::timed_out;
    if (rc != 0 && rc != EAGAIN && rc != EINTR) return WaitResult::failed;
  }
}

ResetWait WaitReset(std::uint32_t* word, const Deadline& deadline) {
  for (;;) {
    const std::uint32_t seen = Load(word);
    if ((seen & 1u) == 0) return ResetWait::reset;
    if (deadline.Passed()) return ResetWait::timed_out;
    const int rc = FutexWait(word, seen, deadline.get());
    if (rc == ETIMEDOUT) return ResetWait::timed_out;
    if (rc != 0 && rc != EAGAIN && rc != EINTR) return ResetWait::failed;
  }
}

}  // namespace mox::platform_linux
