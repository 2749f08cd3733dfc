// Waiting for a one-byte OFD lock, but never longer than a bound. A process
// frozen while it holds a lock (stopped, in a debugger, in a frozen cgroup)
// must not hold up anyone else past the time they may take.
#pragma once

#include <sys/types.h>

#include <chrono>

namespace mox::platform_linux {

/// Takes a lock (F_RDLCK, F_WRLCK) on one byte that this open file
/// description does not lock yet, waiting for conflicting locks to go but at
/// most `limit`. Returns 0, ETIMEDOUT when the limit passed (the byte is then
/// left unlocked), or another error.
///
/// The uncontended case is a single F_OFD_SETLK. Only when that is refused
/// does a helper thread block in F_OFD_SETLKW while the caller sleeps until
/// it is done or the limit passes; at the limit the helper is cancelled
/// (fcntl with F_OFD_SETLKW is a cancellation point). No signal of the
/// program's is claimed: the cancellation uses the C library's own.
[[nodiscard]] int LockWithin(int fd, short type, off_t byte, std::chrono::milliseconds limit);

}  // namespace mox::platform_linux
