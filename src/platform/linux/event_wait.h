// Waiting for events: all of them signalled at one instant, or any one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/linux/futex.h"
#include "platform/peer_objects.h"
#include "platform/system_ops.h"

namespace mox::platform_linux {

/// Succeeds only when all the words showed "signalled" at one instant.
WaitResult WaitAll(std::uint32_t* const* words, std::size_t count, const Deadline& deadline);

/// Succeeds when any one of the words is signalled.
WaitResult WaitAny(std::uint32_t* const* words, std::size_t count, const Deadline& deadline);

/// Waits until the word shows "not signalled".
ResetWait WaitReset(std::uint32_t* word, const Deadline& deadline);

}  // namespace mox::platform_linux
