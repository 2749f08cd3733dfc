// Named mutexes and events for Linux, with the lifetimes Windows gives them,
// and the hidden, detached launch.
//
// Linux has no named kernel objects that vanish with their last handle, so
// they are built from files in one private directory per user
// (docs/objects.md is the protocol, for peers written in other languages):
//
//   linux/installation       which installation the working directory is in
//   linux/installation_account  who may act for it; root acting as its account
//   linux/object_directory   where the objects live, and which files are refused
//   linux/object_heal        the heal's retries while objects are missing
//   linux/mutex_file         presence: a shared OFD lock held while the peer runs
//   linux/liveness_mark      presence that a removal of the files cannot take
//   linux/event_file         events: creation, joining, set and reset
//   linux/bounded_lock       the creation lock, waited for with a bound
//   linux/change_stamp       when each change happened, for late waiters
//   linux/event_wait         futex waits on the events' state words
//   linux/launch             posix_spawn in a new session
//   record_file_linux        a peer's record beside its mutex, for moxstat
//
// This file only adapts them to SystemOps and PeerObjects. One object serves
// the controller and the peers, so handles from either interface work with
// both.

#include <errno.h>
#include <limits.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "platform/linux/event_file.h"
#include "platform/linux/event_wait.h"
#include "platform/linux/fd.h"
#include "platform/linux/handle_table.h"
#include "platform/linux/installation.h"
#include "platform/linux/installation_account.h"
#include "platform/linux/launch.h"
#include "platform/linux/liveness_mark.h"
#include "platform/linux/mutex_file.h"
#include "platform/linux/object_directory.h"
#include "platform/linux/object_heal.h"
#include "platform/peer_objects.h"
#include "platform/record_file_linux.h"
#include "platform/system_ops.h"

namespace mox {
namespace {

using namespace platform_linux;

// How long a create that finds its directory removed under it takes the
// directory afresh and tries again: a peer for most of the shortest start
// wait (a storm of removals that ends within it leaves the group running),
// the controller briefly.
constexpr std::chrono::milliseconds kPeerRenewLimit{10000};
constexpr std::chrono::milliseconds kControllerRenewLimit{1000};

class LinuxObjects final : public SystemOps, public PeerObjects {
 public:
  bool IsPeerRunning(const char* mutex_name) override {
    ObjectFile file;
    if (!ObjectFileName(mutex_name, kMutexSuffix, file)) return false;
    const ObjectDirectory::View dir = directory_.Get();
    return dir.fd >= 0 && MutexExists(dir, file, MarkName(dir, file));
  }

  MutexHandle HoldMutex(const char* name, bool* already_held) override {
    ObjectFile file;
    if (!ObjectFileName(name, kMutexSuffix, file)) return {};
    holds_mutex_ = true;
    std::shared_ptr<HeldMutex> mutex;
    ObjectDirectory::View dir = Renewing(true, [&](const ObjectDirectory::View& at) {
      mutex = HoldMutexFile(at, file, MarkName(at, file), already_held);
      return mutex != nullptr;
    });
    if (!mutex) return {};
    const MutexHandle handle{mutexes_.Add(mutex)};
    if (handle)
      KeepInPlace(dir, [&](const ObjectDirectory::View& now, std::string& why) {
        return mutex->Reinstate(now, why) != HeldMutex::Reinstated::failed;
      });
    return handle;
  }

  void ReleaseMutex(MutexHandle mutex) override { mutexes_.Remove(mutex.value); }

  EventHandle CreateOrOpenEvent(const char* name, bool manual_reset,
                                bool initially_signalled) override {
    last_origin_ = EventOrigin::unknown;
    if (!manual_reset) return {};  // only manual-reset events exist here
    ObjectFile file;
    if (!ObjectFileName(name, kEventSuffix, file)) return {};
    bool created = false;
    std::shared_ptr<Event> event;
    const ObjectDirectory::View dir = Renewing(true, [&](const ObjectDirectory::View& at) {
      event = CreateOrOpenEventFile(at, file, initially_signalled, &created);
      return event != nullptr;
    });
    const EventHandle handle = AddEvent(event);
    // A peer (it holds a mutex) keeps its objects where the next command
    // looks, even if the directory is removed under it: from its stop
    // event on, so that a status that sees its mutex finds that event very
    // soon after. A controller whose directory was removed under it does
    // the same with its events from then on; not before, as the watch
    // would cost every start and stop a thread and its wake-ups.
    if (handle && (holds_mutex_ || renewed_)) Watch();
    if (handle)
      KeepInPlace(dir, [&](const ObjectDirectory::View& now, std::string& why) {
        return event->Reinstate(now, why);
      });
    last_origin_ = !handle   ? EventOrigin::unknown
                   : created ? EventOrigin::created
                             : EventOrigin::opened;
    return handle;
  }

  EventOrigin LastEventOrigin() const override { return last_origin_; }

  EventHandle OpenEvent(const char* name) override {
    ObjectFile file;
    if (!ObjectFileName(name, kEventSuffix, file)) return {};
    std::shared_ptr<Event> event;
    static_cast<void>(Renewing(false, [&](const ObjectDirectory::View& at) {
      event = OpenEventFile(at, file);
      return event != nullptr;
    }));
    return AddEvent(std::move(event));
  }

  bool SetEvent(EventHandle event) override { return ChangeEvent(event, true); }
  bool ResetEvent(EventHandle event) override { return ChangeEvent(event, false); }

  void CloseEvent(EventHandle event) override { events_.Remove(event.value); }

  WaitResult WaitForEvents(std::span<const EventHandle> handles, bool wait_all,
                           std::uint32_t timeout_ms) override {
    const std::size_t count = handles.size();
    if (count == 0 || count > kMaxWaitEvents) return WaitResult::failed;
    std::array<std::shared_ptr<Event>, kMaxWaitEvents> events;  // kept alive for the wait
    std::array<const Event*, kMaxWaitEvents> waited;
    for (std::size_t i = 0; i < count; ++i) {
      if (!handles[i]) return WaitResult::failed;
      for (std::size_t j = 0; j < i; ++j) {
        if (handles[j] == handles[i]) return WaitResult::failed;
      }
      events[i] = events_.Get(handles[i].value);
      if (!events[i]) return WaitResult::failed;
      waited[i] = events[i].get();
    }
    const Deadline deadline(timeout_ms);
    return wait_all ? WaitAll(waited.data(), count, deadline)
                    : WaitAny(waited.data(), count, deadline);
  }

  ResetWait WaitUntilReset(EventHandle handle, std::uint32_t timeout_ms) override {
    const std::shared_ptr<Event> event = events_.Get(handle.value);
    if (!event) return ResetWait::failed;
    return WaitReset(*event, Deadline(timeout_ms));
  }

  bool Launch(const LaunchRequest& request) override { return LaunchDetached(request); }

  void SetObjectsLog(std::function<void(const std::string&)> log) override {
    SetHealLog(std::move(log));
  }

  bool ActForInstallation(char typed) override {
    return platform_linux::ActForInstallation(ThisInstallation(), typed);
  }

  // A status file left unwritten is said in one line: a script that reads
  // it next would otherwise take an older report for this one.
  void NoteStatusFile(const char* file_name, StatusFileOutcome outcome, int error) override {
    if (outcome == StatusFileOutcome::written) return;
    std::string line = Printable(program_invocation_short_name);
    line += ": status file ";
    line += Printable(file_name);
    line += " in ";
    line += Printable(CurrentDirectoryForLine());
    line += outcome == StatusFileOutcome::not_a_regular_file
                ? " not written: it is not a regular file"
            : outcome == StatusFileOutcome::open_failed ? " not written: it cannot be opened"
                                                        : " not completely written";
    if (error != 0) {
      line += " (";
      line += std::strerror(error);
      line += ')';
    }
    line += '\n';
    static_cast<void>(WriteAll(STDERR_FILENO, line.data(), line.size()));
  }

  Presence ProbePeer(const char* mutex_name, std::string& why) override {
    ObjectFile file;
    if (!ObjectFileName(mutex_name, kMutexSuffix, file)) {
      why = "the mutex name cannot be a file name";
      return Presence::unknown;
    }
    const ObjectDirectory::View dir = directory_.Get();
    if (dir.fd < 0) {
      why = "the object directory is refused (see the line above)";
      return Presence::unknown;
    }
    // A file in order, or none, is told in one open; its liveness mark is
    // asked only when no process holds the file.
    switch (ProbeMutexFile(dir, file)) {
      case MutexFileState::held:
        return Presence::running;
      case MutexFileState::not_held:
        return LivenessMarkHeld(MarkName(dir, file), dir.owner) ? Presence::running
                                                                : Presence::stopped;
      case MutexFileState::irregular:
        break;
    }
    if (std::string refused = RefusedObjectFile(dir, file); !refused.empty()) {
      why = "its mutex file is refused: " + refused;
      return Presence::unknown;
    }
    return MutexExists(dir, file, MarkName(dir, file)) ? Presence::running : Presence::stopped;
  }

  RecordRead ReadRecord(const char* mutex_name, std::string& text) override {
    ObjectFile file;
    if (!ObjectFileName(mutex_name, kRecordSuffix, file)) return RecordRead::absent;
    return ReadRecordFile(directory_.Get(), file, text);
  }

  bool PublishRecord(const char* mutex_name, std::string_view text) override {
    ObjectFile file;
    if (!ObjectFileName(mutex_name, kRecordSuffix, file)) return false;
    std::lock_guard lock(record_mutex_);
    record_file_ = file;
    record_text_ = text;
    return WriteRecordFile(directory_.Get(), file, text);
  }

 private:
  static std::string CurrentDirectoryForLine() {
    char buffer[PATH_MAX];
    return ::getcwd(buffer, sizeof buffer) != nullptr ? std::string(buffer) : std::string(".");
  }

  void Watch() {
    directory_.WatchForRemoval(
        [this](const ObjectDirectory::View& fresh) { return Restore(fresh); });
  }

  // The liveness mark of a mutex file in the directory in use.
  std::string MarkName(const ObjectDirectory::View& dir, const char* file) {
    return LivenessMarkName(dir.owner, directory_.Path(), file);
  }

  // Runs `make` in the directory in use; when it fails because that
  // directory was removed under it (ENOENT, and the directory's descriptor
  // shows no links), or, for a create, because its file was deleted as it
  // was made, takes the directory afresh and tries again, for a bounded
  // time. Returns the view of the last try (fd -1 when the directory
  // cannot be used).
  template <class Make>
  ObjectDirectory::View Renewing(bool create, Make&& make) {
    const auto limit = holds_mutex_ ? kPeerRenewLimit : kControllerRenewLimit;
    const auto end = std::chrono::steady_clock::now() + limit;
    timespec pause{0, 1000000};  // 1 ms, doubling up to 64 ms
    for (;;) {
      ObjectDirectory::View dir = directory_.Get();
      bool removed = dir.fd < 0;
      if (dir.fd >= 0) {
        errno = 0;
        if (make(dir) || errno != ENOENT) return dir;
        struct stat st;
        removed = ::fstat(dir.fd, &st) == 0 && st.st_nlink == 0;
        // Without O_CREAT, ENOENT in a directory in place: no such object.
        if (!removed && !create) return dir;
      }
      if (std::chrono::steady_clock::now() >= end) {
        directory_.ReportVanished();
        return dir;
      }
      if (removed) {
        renewed_ = true;
        if (!directory_.Renew(dir) && !directory_.Vanished()) return dir;
      }
      // Removals back to back: give the remover room rather than race it.
      ::nanosleep(&pause, nullptr);
      if (pause.tv_nsec < 64000000) pause.tv_nsec *= 2;
    }
  }

  // An object made in `made` after a heal switched to another directory
  // and before it went over the tables is put where the heal put the rest.
  template <class Reinstate>
  void KeepInPlace(const ObjectDirectory::View& made, Reinstate&& reinstate) {
    const ObjectDirectory::View now = directory_.Get();
    if (now.fd < 0 || now.fd == made.fd) return;
    std::string why;
    static_cast<void>(reinstate(now, why));
  }

  EventHandle AddEvent(std::shared_ptr<Event> event) {
    return event ? EventHandle{events_.Add(std::move(event))} : EventHandle{};
  }

  bool ChangeEvent(EventHandle handle, bool signalled) {
    const std::shared_ptr<Event> event = events_.Get(handle.value);
    return event && event->Change(signalled);
  }

  // The directory was made anew, or files in it went: events first, so a
  // controller that sees a peer's mutex there also finds its events.
  // Returns what could not be put back.
  std::string Restore(const ObjectDirectory::View& fresh) {
    std::string missing;
    {
      // Only where it is missing: writing it renames a file in the
      // directory, which wakes this restore again. The record only adds
      // detail, so one that cannot be written is not a missing object.
      std::lock_guard lock(record_mutex_);
      if (!record_file_.empty() && !RecordFileExists(fresh, record_file_.c_str())) {
        static_cast<void>(WriteRecordFile(fresh, record_file_.c_str(), record_text_));
      }
    }
    events_.ForEach([&](Event& event) {
      std::string why;
      if (!event.Reinstate(fresh, why))
        AppendMissing(missing, "event " + event.name() + ": " + why);
    });
    mutexes_.ForEach([&](HeldMutex& mutex) {
      std::string why;
      switch (mutex.Reinstate(fresh, why)) {
        case HeldMutex::Reinstated::in_place:
        case HeldMutex::Reinstated::moved:
          break;
        case HeldMutex::Reinstated::held_elsewhere:
        case HeldMutex::Reinstated::failed:
          AppendMissing(missing, std::string("mutex ") + mutex.file() + ": " + why);
          break;
      }
    });
    return missing;
  }

  // Per thread, as each thread asks about its own last call.
  static thread_local EventOrigin last_origin_;

  ObjectDirectory directory_;
  // Set once this process holds a mutex: it is a peer.
  std::atomic<bool> holds_mutex_{false};
  // Set once a create found the directory removed under it.
  std::atomic<bool> renewed_{false};
  HandleTable<HeldMutex> mutexes_;
  HandleTable<Event> events_;
  // The last record published, written again into a directory made anew.
  std::mutex record_mutex_;
  std::string record_file_;
  std::string record_text_;
};

thread_local EventOrigin LinuxObjects::last_origin_ = EventOrigin::unknown;

// Never destroyed: handles stay valid until the process ends, even while
// other static objects are torn down.
LinuxObjects& Backend() {
  static LinuxObjects* const backend = new LinuxObjects;
  return *backend;
}

}  // namespace

SystemOps& PlatformSystemOps() {
  return Backend();
}

PeerObjects& PlatformPeerObjects() {
  return Backend();
}

}  // namespace mox
