// The layout of the object files, shared by every process that takes part
// (docs/objects.md is the protocol, for peers written in other languages).
// Mutex files have no content; an event file is a fixed-size header with
// its state word.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace mox::platform_linux {

inline constexpr char kEventMagic[8] = {'M', 'O', 'X', 'E', 'V', 'E', 'N', 'T'};
inline constexpr std::uint32_t kEventVersion = 1;
inline constexpr std::uint32_t kKindManualReset = 1;
inline constexpr std::size_t kEventFileSize = 64;
inline constexpr std::size_t kVersionOffset = 8;
inline constexpr std::size_t kKindOffset = 12;
inline constexpr std::size_t kStateOffset = 16;

// Lock bytes: every handle holds a shared lock on the handle byte; set and
// reset hold an exclusive lock on the state byte around their store.
inline constexpr off_t kHandleByte = 0;
inline constexpr off_t kStateByte = 1;

}  // namespace mox::platform_linux
