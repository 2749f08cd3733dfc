// Waiting for events: all of them signalled at one instant, any one of them
// signalled, or one reset. A set that is undone at once still counts if it
// happened while the wait waited, as it would with a kernel event.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/linux/event_file.h"
#include "platform/linux/futex.h"
#include "platform/peer_objects.h"
#include "platform/system_ops.h"

namespace mox::platform_linux {

/// Succeeds when there was an instant, during the wait, at which every event
/// was signalled: seen at once, or proven afterwards from the change
/// counters and stamps. Never claims an instant that did not happen.
WaitResult WaitAll(const Event* const* events, std::size_t count, const Deadline& deadline);

/// Succeeds when any event is signalled, or was set while the wait waited.
WaitResult WaitAny(const Event* const* events, std::size_t count, const Deadline& deadline);

/// Succeeds when the event is not signalled, or was reset while the wait
/// waited (even if it was set again since).
ResetWait WaitReset(const Event& event, const Deadline& deadline);

}  // namespace mox::platform_linux
