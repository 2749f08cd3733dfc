// The layout of the object files, shared by every process that takes part
// (docs/objects.md is the protocol, for peers written in other languages).
// Mutex files have no content; an event file is a fixed-size header with
// its state word and a ring of change stamps.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace mox::platform_linux {

inline constexpr char kEventMagic[8] = {'M', 'O', 'X', 'E', 'V', 'E', 'N', 'T'};
// Version 2: lock-free set and reset with change stamps, creation under a
// lock of its own. A file of another version is refused.
inline constexpr std::uint32_t kEventVersion = 2;
inline constexpr std::uint32_t kKindManualReset = 1;
inline constexpr std::size_t kEventFileSize = 64;
inline constexpr std::size_t kVersionOffset = 8;
inline constexpr std::size_t kKindOffset = 12;
inline constexpr std::size_t kStateOffset = 16;

// The stamp of change number k (the state word's value after it) lives in
// slot k % kStampSlots: 64 bits, the low 16 bits of k in the top 16 bits and
// the CLOCK_MONOTONIC time in nanoseconds modulo 2^48 below them.
inline constexpr std::size_t kStampOffset = 24;
inline constexpr std::size_t kStampSlots = 4;
inline constexpr unsigned kStampTimeBits = 48;

// Lock bytes. Every handle holds a shared lock on the handle byte for its
// whole life; whoever decides whether to create or to join an event holds
// the exclusive creation lock while deciding.
inline constexpr off_t kHandleByte = 0;
inline constexpr off_t kCreationByte = 1;

}  // namespace mox::platform_linux
