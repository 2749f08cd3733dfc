#include "platform/linux/mutex_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <utility>

#include "platform/linux/bounded_lock.h"
#include "platform/linux/object_layout.h"
#include "platform/linux/ofd_lock.h"

namespace mox::platform_linux {

HeldMutex::HeldMutex(UniqueFd fd, const char* file) : fd_(std::move(fd)) {
  std::snprintf(file_, sizeof file_, "%s", file);
}

HeldMutex::~HeldMutex() {
  // Unlock before closing: a child forked without exec shares the
  // descriptor, and the mutex must still be gone when the release returns.
  TryLock(fd_.get(), F_UNLCK, kHandleByte);
}

bool HeldMutex::Reinstate(const ObjectDirectory::View& dir) {
  UniqueFd fd = OpenObjectFile(dir, file_, O_RDWR | O_CREAT);
  if (fd) ::fchmod(fd.get(), 0600);
  if (!fd || TryLock(fd.get(), F_RDLCK, kHandleByte) != 0) return false;
  // Hold the new file before letting go of the old: when the new one
  // cannot be held, the mutex stays where it was rather than nowhere.
  TryLock(fd_.get(), F_UNLCK, kHandleByte);
  fd_ = std::move(fd);
  return true;
}

bool MutexExists(const ObjectDirectory::View& dir, const char* file) {
  const UniqueFd fd = OpenObjectFile(dir, file, O_RDONLY);
  return fd && LockedByOthers(fd.get(), kHandleByte);
}

std::shared_ptr<HeldMutex> HoldMutexFile(const ObjectDirectory::View& dir, const char* file,
                                         bool* already_held) {
  // Read-write: an exclusive lock needs a descriptor open for writing. The
  // file itself is never written.
  UniqueFd fd = OpenObjectFile(dir, file, O_RDWR | O_CREAT);
  if (!fd) return nullptr;
  ::fchmod(fd.get(), 0600);  // whatever the umask took away from a new file
  const int rc = LockWithin(fd.get(), F_WRLCK, kCreationByte, kMutexDecisionLimit);
  if (rc == ETIMEDOUT) {
    dir.directory->ReportRefusedFile(
        file, "its creation lock stays taken (a process holding it is stopped?)");
  }
  if (rc != 0) return nullptr;
  // Under the creation lock: nobody else is between these two steps, so
  // every holder that came before is seen and none that comes after is.
  bool held = false;
  const bool ok = TryLock(fd.get(), F_RDLCK, kHandleByte) == 0;
  if (ok) held = LockedByOthers(fd.get(), kHandleByte);
  TryLock(fd.get(), F_UNLCK, kCreationByte);
  if (!ok) return nullptr;
  if (already_held != nullptr) *already_held = held;
  return std::make_shared<HeldMutex>(std::move(fd), file);
}

}  // namespace mox::platform_linux
