// One-byte open file description (OFD) locks. The kernel drops them when the
// last descriptor of the open file description closes, crash included, and
// they belong to the description, not to the process: two descriptions in
// one process conflict like two processes would.
#pragma once

#include <sys/types.h>

namespace mox::platform_linux {

/// Takes, converts or drops a lock (F_RDLCK, F_WRLCK, F_UNLCK) on one byte
/// without waiting. Returns 0 or the error: EAGAIN or EACCES when another
/// description holds a conflicting lock.
int TryLock(int fd, short type, off_t byte);

/// Takes or converts a lock on one byte, waiting for conflicting locks to go.
/// Returns 0 or the error.
int WaitLock(int fd, short type, off_t byte);

/// True when a description other than `fd`'s own holds any lock on the
/// byte. False on error as well.
bool LockedByOthers(int fd, off_t byte);

}  // namespace mox::platform_linux
