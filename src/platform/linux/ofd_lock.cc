/*
 * Thin wrappers over fcntl's OFD lock commands. Each builds a lock on one byte from the file's
 * start and retries on EINTR. Each returns 0 or errno.
 */
#include "platform/linux/ofd_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace mox::platform_linux {
namespace {

struct flock OneByte(short type, off_t byte) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  lock.l_pid = 0;  // required for OFD locks
  return lock;
}

int Fcntl(int fd, int command, struct flock& lock) {
  int rc;
  do {
    rc = ::fcntl(fd, command, &lock);
  } while (rc < 0 && errno == EINTR);
  return rc < 0 ? errno : 0;
}

}  // namespace

int TryLock(int fd, short type, off_t byte) {
  struct flock lock = OneByte(type, byte);
  return Fcntl(fd, F_OFD_SETLK, lock);
}

int WaitLock(int fd, short type, off_t byte) {
  struct flock lock = OneByte(type, byte);
  return Fcntl(fd, F_OFD_SETLKW, lock);
}

bool LockedByOthers(int fd, off_t byte) {
  struct flock lock = OneByte(F_WRLCK, byte);
  // Asking about a write lock reports any lock another description holds on the byte. l_type comes
  // back F_UNLCK only when there is none.
  return Fcntl(fd, F_OFD_GETLK, lock) == 0 && lock.l_type != F_UNLCK;
}

}  // namespace mox::platform_linux
