#include "platform/linux/mutex_file.h"

#include <fcntl.h>

#include <memory>

#include "platform/linux/object_layout.h"
#include "platform/linux/ofd_lock.h"

namespace mox::platform_linux {

HeldMutex::~HeldMutex() {
  // Unlock before closing: a child forked without exec shares the
  // descriptor, and the mutex must still be gone when the release returns.
  TryLock(fd_.get(), F_UNLCK, kHandleByte);
}

bool MutexExists(const ObjectDirectory::View& dir, const char* file) {
  const UniqueFd fd = OpenObjectFile(dir, file, O_RDONLY);
  return fd && LockedByOthers(fd.get(), kHandleByte);
}

std::shared_ptr<HeldMutex> HoldMutexFile(const ObjectDirectory::View& dir, const char* file) {
  UniqueFd fd = OpenObjectFile(dir, file, O_RDONLY | O_CREAT);
  if (!fd || TryLock(fd.get(), F_RDLCK, kHandleByte) != 0) return nullptr;
  return std::make_shared<HeldMutex>(std::move(fd));
}

}  // namespace mox::platform_linux
