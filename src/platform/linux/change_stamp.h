// Change stamps: when an event's state changed, written by whoever changed
// it, so that a waiter that wakes late can still tell whether a set that was
// reset at once happened while it waited (docs/objects.md, "The state word").
//
// A stamp is one 64-bit word, stored and loaded whole: the low 16 bits of
// the change number in the top bits, the CLOCK_MONOTONIC time in
// nanoseconds modulo 2^48 (about 78 hours) below. A waiter only judges
// changes it saw happen, moments after they happened, so it rebuilds the
// full time from its own clock.
#pragma once

#include <time.h>

#include <cstdint>
#include <optional>

#include "platform/linux/object_layout.h"

namespace mox::platform_linux {

inline std::int64_t MonotonicNs() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline constexpr std::uint64_t kStampTimeMask = (std::uint64_t{1} << kStampTimeBits) - 1;

inline constexpr std::uint64_t PackStamp(std::uint32_t change, std::int64_t ns) {
  return (static_cast<std::uint64_t>(change & 0xFFFFu) << kStampTimeBits) |
         (static_cast<std::uint64_t>(ns) & kStampTimeMask);
}

/// The time of change `change` if `stamp` is its stamp, rebuilt as the
/// latest time not after `now_ns` with the stored low bits; nothing when the
/// stamp belongs to another change (not written yet, or overwritten).
inline constexpr std::optional<std::int64_t> UnpackStamp(std::uint64_t stamp, std::uint32_t change,
                                                         std::int64_t now_ns) {
  if ((stamp >> kStampTimeBits) != (change & 0xFFFFu)) return std::nullopt;
  const std::uint64_t age = (static_cast<std::uint64_t>(now_ns) - stamp) & kStampTimeMask;
  return now_ns - static_cast<std::int64_t>(age);
}

/// The slot of change `change`, and the initial content of slot `slot`: a
/// change number that never lands in that slot, so no stamp reads as valid
/// before it is written.
inline constexpr std::size_t StampSlot(std::uint32_t change) {
  return change % kStampSlots;
}
inline constexpr std::uint64_t EmptyStamp(std::size_t slot) {
  return PackStamp(static_cast<std::uint32_t>(slot + 1), 0);
}

}  // namespace mox::platform_linux
