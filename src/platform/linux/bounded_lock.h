// Waiting for a one-byte OFD lock, but never longer than a bound. A process
// frozen while it holds a lock (stopped, in a debugger, in a frozen cgroup)
// must not hold up anyone else past the time they may take.
#pragma once

#include <sys/types.h>

#include <chrono>

namespace mox::platform_linux {

/// Takes or converts a lock (F_RDLCK, F_WRLCK) on one byte, waiting for
/// conflicting locks to go but at most `limit`. Returns 0, ETIMEDOUT when
/// the limit passed, or another error. The uncontended case is a single
/// F_OFD_SETLK; the wait sleeps in F_OFD_SETLKW and is cut at the limit by
/// a timer signal aimed at the calling thread.
[[nodiscard]] int LockWithin(int fd, short type, off_t byte, std::chrono::milliseconds limit);

}  // namespace mox::platform_linux
