#include "platform/linux/mutex_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/linux/bounded_lock.h"
#include "platform/linux/liveness_mark.h"
#include "platform/linux/object_layout.h"
#include "platform/linux/ofd_lock.h"

namespace mox::platform_linux {
namespace {

// The hold's decision, as for a first hold and a re-hold alike: `fd` takes
// its handle lock under the creation lock, and `others` tells whether
// another description held it then. 0 or the error (ETIMEDOUT for a
// creation lock that stays taken).
int Decide(const ObjectDirectory::View& dir, const char* file, int fd, bool& others) {
  const int rc = LockWithin(fd, F_WRLCK, kCreationByte, kMutexDecisionLimit);
  if (rc == ETIMEDOUT) {
    dir.directory->ReportRefusedFile(
        file, "its creation lock stays taken (a process holding it is stopped?)");
  }
  if (rc != 0) return rc;
  // Under the creation lock: nobody else is between these two steps, so
  // every holder that came before is seen and none that comes after is.
  const int locked = TryLock(fd, F_RDLCK, kHandleByte);
  if (locked == 0) others = LockedByOthers(fd, kHandleByte);
  TryLock(fd, F_UNLCK, kCreationByte);
  return locked;
}

UniqueFd OpenForHold(const ObjectDirectory::View& dir, const char* file) {
  // Read-write: an exclusive lock needs a descriptor open for writing. The
  // file itself is never written.
  UniqueFd fd = OpenObjectFile(dir, file, O_RDWR | O_CREAT);
  if (fd) ::fchmod(fd.get(), 0600);  // whatever the umask took away from a new file
  return fd;
}

}  // namespace

HeldMutex::HeldMutex(UniqueFd fd, const char* file, UniqueFd mark)
    : fd_(std::move(fd)), mark_(std::move(mark)) {
  std::snprintf(file_, sizeof file_, "%s", file);
}

HeldMutex::~HeldMutex() {
  // The mark first: until the file's lock goes too, a probe still finds
  // the mutex, so it never reads "not running" while this copy runs.
  mark_.Reset();
  // Unlock before closing: a child forked without exec shares the
  // descriptor, and the mutex must still be gone when the release returns.
  TryLock(fd_.get(), F_UNLCK, kHandleByte);
}

HeldMutex::Reinstated HeldMutex::Reinstate(const ObjectDirectory::View& dir, std::string& why) {
  std::lock_guard<std::mutex> lock(mu_);
  DrainLivenessMark(mark_.get());
  if (FileInPlace(dir, file_, fd_.get())) return Reinstated::in_place;
  errno = 0;
  UniqueFd fd = OpenForHold(dir, file_);
  if (!fd) {
    why = errno == ENOENT ? "the directory went while it was made"
          : errno != 0    ? std::string("it cannot be opened (") + std::strerror(errno) + ")"
                          : "its file is refused";
    return Reinstated::failed;
  }
  bool others = false;
  const int rc = Decide(dir, file_, fd.get(), others);
  if (rc != 0) {
    why = rc == ETIMEDOUT ? "its creation lock stays taken"
                          : std::string("it cannot be locked (") + std::strerror(rc) + ")";
    return Reinstated::failed;
  }
  if (others && !mark_) {
    // Nothing tells which copy came first: the one holding the file stays.
    TryLock(fd.get(), F_UNLCK, kHandleByte);
    why = "another process holds it";
    return Reinstated::held_elsewhere;
  }
  // Hold the new file before letting go of the old: when the new one
  // cannot be held, the mutex stays where it was rather than nowhere.
  TryLock(fd_.get(), F_UNLCK, kHandleByte);
  fd_ = std::move(fd);
  return Reinstated::moved;
}

bool MutexExists(const ObjectDirectory::View& dir, const char* file, const std::string& mark_name) {
  const UniqueFd fd = OpenObjectFile(dir, file, O_RDONLY);
  if (fd && LockedByOthers(fd.get(), kHandleByte)) return true;
  return !mark_name.empty() && LivenessMarkHeld(mark_name, dir.owner);
}

MutexFileState ProbeMutexFile(const ObjectDirectory::View& dir, const char* file) {
  // The open and the checks of OpenObjectFile, without its report.
  const UniqueFd fd(
      OpenAt(dir.fd, file, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return errno == ENOENT ? MutexFileState::not_held : MutexFileState::irregular;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || st.st_nlink == 0 || !ObjectFileRefusal(st, dir).empty()) {
    return MutexFileState::irregular;
  }
  return LockedByOthers(fd.get(), kHandleByte) ? MutexFileState::held : MutexFileState::not_held;
}

std::shared_ptr<HeldMutex> HoldMutexFile(const ObjectDirectory::View& dir, const char* file,
                                         const std::string& mark_name, bool* already_held) {
  UniqueFd fd = OpenForHold(dir, file);
  if (!fd) return nullptr;
  bool held = false;
  if (Decide(dir, file, fd.get(), held) != 0) return nullptr;
  UniqueFd mark;
  if (!held && !mark_name.empty()) {
    switch (TakeLivenessMark(mark_name, dir.owner, mark)) {
      case MarkTaken::ours:
        break;
      case MarkTaken::by_us:
        // A copy runs whose file was removed and not yet put back.
        held = true;
        break;
      case MarkTaken::by_other:
        dir.directory->ReportRefusedFile(
            file, "its liveness mark is bound by another user's process; held without it");
        break;
      case MarkTaken::unusable:
        break;
    }
  }
  if (already_held != nullptr) *already_held = held;
  return std::make_shared<HeldMutex>(std::move(fd), file, std::move(mark));
}

}  // namespace mox::platform_linux
