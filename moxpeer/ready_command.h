// The peer's own commands on a command line: `moxpeer --ready`, for a
// program that is a batch file or another wrapper under `ready = event`,
// which has no call of its own to set an event; and where their output goes.
#pragma once

#include <ostream>

namespace mox::moxpeer {

/// For the commands given on a command line (--version, --check, --ready):
/// a program without standard handles of its own (a Windows peer, a
/// windows-subsystem program, run from cmd.exe or PowerShell) writes to the
/// console of the program that ran it, if that has one. Nothing where the
/// handles are there (redirected, or on POSIX).
void UseCallersConsole();

/// Sets the ready event named in MOXPEER_READY_EVENT and returns 0; says
/// why not to `errors` (in the system's words) and returns 1 when there is
/// none or it cannot be set.
[[nodiscard]] int SayReady(std::ostream& errors);

}  // namespace mox::moxpeer
