#include "platform/linux/event_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/linux/futex.h"
#include "platform/linux/object_layout.h"
#include "platform/linux/ofd_lock.h"

namespace mox::platform_linux {
namespace {

// Writes a new event's whole file. Only called while holding the exclusive
// handle lock, so nobody else has it open as an object.
bool Initialise(int fd, bool signalled) {
  std::array<char, kEventFileSize> image{};
  std::memcpy(image.data(), kEventMagic, sizeof kEventMagic);
  std::memcpy(image.data() + kVersionOffset, &kEventVersion, sizeof kEventVersion);
  std::memcpy(image.data() + kKindOffset, &kKindManualReset, sizeof kKindManualReset);
  const std::uint32_t state = signalled ? 1u : 0u;
  std::memcpy(image.data() + kStateOffset, &state, sizeof state);
  std::size_t done = 0;
  while (done < image.size()) {
    const ssize_t n =
        ::pwrite(fd, image.data() + done, image.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  int rc;
  do {
    rc = ::ftruncate(fd, kEventFileSize);
  } while (rc < 0 && errno == EINTR);
  if (rc != 0) return false;
  ::fchmod(fd, 0600);  // whatever the umask took away
  return true;
}

// Maps an event file already locked as a handle, so its size no longer
// changes. The size is checked first: touching a mapping past the end of a
// short file would fault.
std::shared_ptr<Event> MapEvent(const ObjectDirectory::View& dir, const char* file, UniqueFd fd) {
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return nullptr;
  if (st.st_size != static_cast<off_t>(kEventFileSize)) {
    char reason[96];
    std::snprintf(reason, sizeof reason, "it is held but %lld bytes long, not an event",
                  static_cast<long long>(st.st_size));
    dir.directory->ReportRefusedFile(file, reason);
    return nullptr;
  }
  void* mapping = ::mmap(nullptr, kEventFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (mapping == MAP_FAILED) return nullptr;
  auto event = std::make_shared<Event>(std::move(fd), mapping);
  const char* bytes = static_cast<const char*>(mapping);
  std::uint32_t version;
  std::uint32_t kind;
  std::memcpy(&version, bytes + kVersionOffset, sizeof version);
  std::memcpy(&kind, bytes + kKindOffset, sizeof kind);
  if (std::memcmp(bytes, kEventMagic, sizeof kEventMagic) != 0 || version != kEventVersion ||
      kind != kKindManualReset) {
    dir.directory->ReportRefusedFile(file, "it is held but its header is not an event's");
    return nullptr;
  }
  return event;
}

}  // namespace

Event::~Event() {
  ::munmap(mapping_, kEventFileSize);
}

std::uint32_t* Event::word() const {
  return reinterpret_cast<std::uint32_t*>(static_cast<char*>(mapping_) + kStateOffset);
}

std::uint32_t Event::Load() const {
  return std::atomic_ref<std::uint32_t>(*word()).load(std::memory_order_acquire);
}

bool Event::Change(bool signalled) {
  if (WaitLock(fd(), F_WRLCK, kStateByte) != 0) return false;
  std::atomic_ref<std::uint32_t> state(*word());
  const std::uint32_t old = state.load(std::memory_order_acquire);
  const bool changed = ((old & 1u) != 0) != signalled;
  if (changed) state.store(old + 1, std::memory_order_release);
  TryLock(fd(), F_UNLCK, kStateByte);
  if (changed) FutexWakeAll(word());
  return true;
}

std::shared_ptr<Event> CreateOrOpenEventFile(const ObjectDirectory::View& dir, const char* file,
                                             bool initially_signalled) {
  UniqueFd fd = OpenObjectFile(dir, file, O_RDWR | O_CREAT);
  if (!fd) return nullptr;

  // The exclusive lock is granted only when no other handle exists, that is
  // when the object does not exist: then this handle makes it new. If
  // refused, wait for a shared lock (an initialiser holds the exclusive one
  // only briefly), then try once more, since every other handle may have
  // closed meanwhile.
  bool is_new = TryLock(fd.get(), F_WRLCK, kHandleByte) == 0;
  if (!is_new) {
    if (WaitLock(fd.get(), F_RDLCK, kHandleByte) != 0) return nullptr;
    is_new = TryLock(fd.get(), F_WRLCK, kHandleByte) == 0;
  }
  if (is_new) {
    if (!Initialise(fd.get(), initially_signalled)) return nullptr;
    // Downgrading is atomic: no other handle can slip in as the creator.
    if (TryLock(fd.get(), F_RDLCK, kHandleByte) != 0) return nullptr;
  }
  return MapEvent(dir, file, std::move(fd));
}

std::shared_ptr<Event> OpenEventFile(const ObjectDirectory::View& dir, const char* file) {
  UniqueFd fd = OpenObjectFile(dir, file, O_RDWR);
  if (!fd || !LockedByOthers(fd.get(), kHandleByte)) return nullptr;
  // Joining may outlast the holder just seen. That is the same as having
  // opened just before it closed; a creator in between is waited out here.
  if (WaitLock(fd.get(), F_RDLCK, kHandleByte) != 0) return nullptr;
  return MapEvent(dir, file, std::move(fd));
}

}  // namespace mox::platform_linux
