#include "platform/linux/event_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "platform/linux/bounded_lock.h"
#include "platform/linux/change_stamp.h"
#include "platform/linux/futex.h"
#include "platform/linux/object_layout.h"
#include "platform/linux/ofd_lock.h"

namespace mox::platform_linux {
namespace {

// Writes a new event's whole file in one write: header, state, stamp slots
// that match no change. Only called by the one process that holds the
// creation lock and found no other handle, so nobody has it open as an
// event. A creator that dies half-way leaves a file nobody holds, which the
// next one writes afresh. Returns 0 or the error of the write (ENOSPC on a
// full file system, EDQUOT, EIO).
int Initialise(int fd, bool signalled) {
  std::array<char, kEventFileSize> image{};
  std::memcpy(image.data(), kEventMagic, sizeof kEventMagic);
  std::memcpy(image.data() + kVersionOffset, &kEventVersion, sizeof kEventVersion);
  std::memcpy(image.data() + kKindOffset, &kKindManualReset, sizeof kKindManualReset);
  const std::uint32_t state = signalled ? 1u : 0u;
  std::memcpy(image.data() + kStateOffset, &state, sizeof state);
  for (std::size_t slot = 0; slot < kStampSlots; ++slot) {
    const std::uint64_t empty = EmptyStamp(slot);
    std::memcpy(image.data() + kStampOffset + slot * sizeof empty, &empty, sizeof empty);
  }
  std::size_t done = 0;
  while (done < image.size()) {
    const ssize_t n =
        ::pwrite(fd, image.data() + done, image.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return ENOSPC;
    done += static_cast<std::size_t>(n);
  }
  int rc;
  do {
    rc = ::ftruncate(fd, kEventFileSize);
  } while (rc < 0 && errno == EINTR);
  if (rc != 0) return errno;
  ::fchmod(fd, 0600);  // whatever the umask took away
  return 0;
}

// Maps an event file this descriptor holds as a handle, whose creation is
// decided, so its size no longer changes. The size is checked first:
// touching a mapping past the end of a short file would fault.
char* MapEvent(const ObjectDirectory::View& dir, const char* file, int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return nullptr;
  if (st.st_size != static_cast<off_t>(kEventFileSize)) {
    char reason[96];
    std::snprintf(reason, sizeof reason, "it is held but %lld bytes long, not an event",
                  static_cast<long long>(st.st_size));
    dir.directory->ReportRefusedFile(file, reason);
    return nullptr;
  }
  void* mapping = ::mmap(nullptr, kEventFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapping == MAP_FAILED) return nullptr;
  const char* bytes = static_cast<const char*>(mapping);
  std::uint32_t version;
  std::uint32_t kind;
  std::memcpy(&version, bytes + kVersionOffset, sizeof version);
  std::memcpy(&kind, bytes + kKindOffset, sizeof kind);
  const char* refused = nullptr;
  char reason[96];
  if (std::memcmp(bytes, kEventMagic, sizeof kEventMagic) != 0 || kind != kKindManualReset) {
    refused = "it is held but its header is not an event's";
  } else if (version != kEventVersion) {
    // Most likely a peer of an older release: the two cannot share events.
    std::snprintf(reason, sizeof reason, "it is held but has protocol version %u, not %u",
                  static_cast<unsigned>(version), static_cast<unsigned>(kEventVersion));
    refused = reason;
  }
  if (refused != nullptr) {
    ::munmap(mapping, kEventFileSize);
    dir.directory->ReportRefusedFile(file, refused);
    return nullptr;
  }
  return static_cast<char*>(mapping);
}

enum class Decision { joined, created, absent, failed };

// Every decision to create or to join is taken under the file's creation
// lock, so two deciders never overlap: holders may leave meanwhile, but
// nobody joins. Taking our own handle lock first, then asking for others,
// tells "alive" (others hold it) from "nobody" (we are the only holder:
// whatever the file holds is no event) with no window in between.
Decision Decide(const ObjectDirectory::View& dir, const char* file, int fd, bool create,
                bool initially_signalled) {
  const int rc = LockWithin(fd, F_WRLCK, kCreationByte, kCreationLockLimit);
  if (rc == ETIMEDOUT) {
    dir.directory->ReportRefusedFile(
        file, "its creation lock stays taken (a process holding it is stopped?)");
  }
  if (rc != 0) return Decision::failed;
  Decision decision = Decision::failed;
  int write_error = 0;
  if (TryLock(fd, F_RDLCK, kHandleByte) == 0) {
    if (LockedByOthers(fd, kHandleByte)) {
      decision = Decision::joined;
    } else if (!create) {
      // The last holder closed between the caller's look and this lock:
      // the event is gone, and an open must not bring it back.
      decision = Decision::absent;
    } else if (write_error = Initialise(fd, initially_signalled); write_error == 0) {
      decision = Decision::created;
    }
    // Neither joined nor made: let go of the handle lock while the
    // creation lock is still held. The descriptor closes only later, and
    // until then the next decider would take this handle for a holder and
    // join whatever the file holds (a half-written or stale image).
    if (decision != Decision::joined && decision != Decision::created) {
      TryLock(fd, F_UNLCK, kHandleByte);
    }
  }
  TryLock(fd, F_UNLCK, kCreationByte);
  if (write_error != 0) {
    // After the unlock: standard error may be a pipe that blocks, and no
    // other creator must wait for it.
    char reason[96];
    std::snprintf(reason, sizeof reason, "it cannot be written (%s)", std::strerror(write_error));
    dir.directory->ReportRefusedFile(file, reason);
  }
  return decision;
}

std::shared_ptr<Event> Finish(const ObjectDirectory::View& dir, const char* file, UniqueFd fd) {
  char* mapping = MapEvent(dir, file, fd.get());
  return mapping != nullptr ? std::make_shared<Event>(std::move(fd), mapping, file) : nullptr;
}

}  // namespace

EventFile::EventFile(UniqueFd fd, char* mapping) : fd_(std::move(fd)), mapping_(mapping) {}

EventFile::~EventFile() {
  ::munmap(mapping_, kEventFileSize);
}

std::uint32_t* EventFile::word() const {
  return reinterpret_cast<std::uint32_t*>(mapping_ + kStateOffset);
}

std::uint32_t EventFile::Load() const {
  return std::atomic_ref<std::uint32_t>(*word()).load(std::memory_order_acquire);
}

std::uint64_t EventFile::RawStamp(std::uint32_t change) const {
  auto* slot = reinterpret_cast<std::uint64_t*>(mapping_ + kStampOffset) + StampSlot(change);
  return std::atomic_ref<std::uint64_t>(*slot).load(std::memory_order_acquire);
}

std::uint32_t* EventFile::StampTagWord(std::uint32_t change) const {
  // Little-endian: the upper half of the 64-bit slot holds the tag.
  return reinterpret_cast<std::uint32_t*>(mapping_ + kStampOffset + StampSlot(change) * 8 + 4);
}

// A reset takes its time before its compare-and-swap and a set after its
// own, so the signalled times the stamps record always lie within the true
// ones: a waiter may miss a moment, never invent one.
void EventFile::Change(bool signalled) {
  std::atomic_ref<std::uint32_t> state(*word());
  std::uint32_t old = state.load(std::memory_order_acquire);
  std::int64_t when = 0;
  for (;;) {
    if (((old & 1u) != 0) == signalled) return;
    if (!signalled) when = MonotonicNs();
    if (state.compare_exchange_weak(old, old + 1, std::memory_order_acq_rel,
                                    std::memory_order_acquire)) {
      break;
    }
  }
  const std::uint32_t change = old + 1;
  if (signalled) when = MonotonicNs();
  auto* slot = reinterpret_cast<std::uint64_t*>(mapping_ + kStampOffset) + StampSlot(change);
  std::atomic_ref<std::uint64_t>(*slot).store(PackStamp(change, when), std::memory_order_release);
  // After the stamp: a waiter woken here finds it.
  FutexWakeAll(word());
}

namespace {

// Between two wakes of sleepers that have not left yet: each is between its
// look at the move count and its futex call, a few instructions.
constexpr timespec kWakeAgain{0, 50000};

// Counts the moves of every handle of this process. Only ever incremented,
// and only ever in this process's own memory: nothing another process
// reads changes when a handle moves.
alignas(std::uint32_t) std::uint32_t move_count = 0;

}  // namespace

std::uint32_t* MoveCountWord() {
  return &move_count;
}

std::uint32_t LoadMoveCount() {
  return std::atomic_ref<std::uint32_t>(move_count).load(std::memory_order_acquire);
}

int EventFile::SleepAlone(std::uint32_t expected, std::uint32_t moves, const timespec* deadline) {
  // Counted before the move count is looked at, and the mover bumps the
  // count before it looks at the sleepers: either this thread sees the
  // move, or the mover sees this thread and wakes it until it has left.
  alone_.fetch_add(1, std::memory_order_seq_cst);
  int rc = EAGAIN;
  if (std::atomic_ref<std::uint32_t>(*MoveCountWord()).load(std::memory_order_seq_cst) == moves) {
    rc = FutexWait(word(), expected, deadline);
  }
  alone_.fetch_sub(1, std::memory_order_seq_cst);
  return rc;
}

void EventFile::WakeSleepersAlone() {
  while (alone_.load(std::memory_order_seq_cst) > 0) {
    FutexWakeAll(word());
    if (alone_.load(std::memory_order_seq_cst) == 0) return;
    ::nanosleep(&kWakeAgain, nullptr);
  }
}

Event::Event(UniqueFd fd, char* mapping, std::string file)
    : file_(std::make_shared<EventFile>(std::move(fd), mapping)), name_(std::move(file)) {}

bool Event::Change(bool signalled) {
  file()->Change(signalled);
  return true;
}

bool Event::Reinstate(const ObjectDirectory::View& dir, std::string& why) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::shared_ptr<EventFile> old = file();
  if (FileInPlace(dir, name_.c_str(), old->fd())) return true;
  const std::uint32_t before = old->Load();
  bool created = false;
  errno = 0;
  const std::shared_ptr<Event> fresh =
      CreateOrOpenEventFile(dir, name_.c_str(), (before & 1u) != 0, &created);
  if (!fresh) {
    const int error = errno;
    why = error == ENOENT ? "the directory went while it was made"
          : error == 0    ? "its file is refused or its creation lock stays taken"
                          : std::string("it cannot be made (") + std::strerror(error) + ")";
    return false;
  }
  const std::shared_ptr<EventFile> now = fresh->file();
  {
    std::lock_guard<std::mutex> file_lock(file_mu_);
    file_ = now;
  }
  // Every wait of this process sleeps on the move count beside its state
  // words and compares it with the value it read before it looked at the
  // handle's file: whether it sleeps already or is about to, it wakes, or
  // does not fall asleep, and looks at the handle's file again. Where
  // futex_waitv is missing a wait sleeps on the old file's word alone,
  // which the move does not change: those sleepers are woken there.
  std::atomic_ref<std::uint32_t>(move_count).fetch_add(1, std::memory_order_seq_cst);
  FutexWakePrivate(&move_count);
  old->WakeSleepersAlone();
  // A set or reset of this process that reached the old file after the
  // state was read goes on in the file this handle made: the handle's
  // state is the one its last change asked for. A joined file keeps the
  // state its maker gave it.
  if (created) {
    const std::uint32_t after = old->Load();
    if (after != before) now->Change((after & 1u) != 0);
  }
  return true;
}

std::shared_ptr<Event> CreateOrOpenEventFile(const ObjectDirectory::View& dir, const char* file,
                                             bool initially_signalled, bool* created) {
  UniqueFd fd = OpenObjectFile(dir, file, O_RDWR | O_CREAT);
  if (!fd) return nullptr;
  const Decision decision = Decide(dir, file, fd.get(), true, initially_signalled);
  if (decision != Decision::joined && decision != Decision::created) return nullptr;
  if (created != nullptr) *created = decision == Decision::created;
  return Finish(dir, file, std::move(fd));
}

std::shared_ptr<Event> OpenEventFile(const ObjectDirectory::View& dir, const char* file) {
  UniqueFd fd = OpenObjectFile(dir, file, O_RDWR);
  // Without a holder there is no event: no need to decide anything.
  if (!fd || !LockedByOthers(fd.get(), kHandleByte)) return nullptr;
  if (Decide(dir, file, fd.get(), false, false) != Decision::joined) return nullptr;
  return Finish(dir, file, std::move(fd));
}

}  // namespace mox::platform_linux
