// `moxpeer --ready`: for a program that is a batch file or another wrapper
// under `ready = event`, which has no call of its own to set an event.
#pragma once

#include <ostream>

namespace mox::moxpeer {

/// Sets the ready event named in MOXPEER_READY_EVENT and returns 0; says
/// why not to `errors` (in the system's words) and returns 1 when there is
/// none or it cannot be set.
[[nodiscard]] int SayReady(std::ostream& errors);

}  // namespace mox::moxpeer
