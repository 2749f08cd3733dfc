#include "platform/linux/mutex_file.h"

#include <fcntl.h>

#include <cstdio>
#include <memory>
#include <utility>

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
  UniqueFd fd = OpenObjectFile(dir, file_, O_RDONLY | O_CREAT);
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

std::shared_ptr<HeldMutex> HoldMutexFile(const ObjectDirectory::View& dir, const char* file) {
  UniqueFd fd = OpenObjectFile(dir, file, O_RDONLY | O_CREAT);
  if (!fd || TryLock(fd.get(), F_RDLCK, kHandleByte) != 0) return nullptr;
  return std::make_shared<HeldMutex>(std::move(fd), file);
}

}  // namespace mox::platform_linux
