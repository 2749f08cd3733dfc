// Named manual-reset events. An event's state is a 32-bit word in its file,
// mapped shared: bit 0 is "signalled", and every change adds one to the
// word, so a reader that sees the same value twice knows nothing happened in
// between. Set and reset change the word with a compare-and-swap, take no
// lock, and leave a stamp of when they did (change_stamp.h). Waiters sleep
// on the word with a shared futex.
#pragma once

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/fd.h"
#include "platform/linux/object_directory.h"

namespace mox::platform_linux {

/// How long a create or open waits for another process's creation lock. A
/// decision holds it for microseconds, so waiting longer only serves a
/// process that is frozen with it: then the call fails, the controller's
/// wait fails at once, and a start of three members ends within its own
/// wait plus 3 x 500 ms, inside its 2 s margin.
inline constexpr std::chrono::milliseconds kCreationLockLimit{500};

/// One event file as a handle holds it: the descriptor with its handle
/// lock, and the file's mapping. A handle moves to another file when its
/// file is removed, so whoever reads or sleeps on the state word holds the
/// EventFile it read it from: the last holder unmaps and closes, never
/// while another thread of the process may still touch the word.
class EventFile {
 public:
  EventFile(UniqueFd fd, char* mapping);
  ~EventFile();
  EventFile(const EventFile&) = delete;
  EventFile& operator=(const EventFile&) = delete;

  int fd() const { return fd_.get(); }
  std::uint32_t* word() const;
  std::uint32_t Load() const;

  /// The stamp slot of change `change` (a value the word had), as it
  /// stands: UnpackStamp tells whether it is that change's.
  std::uint64_t RawStamp(std::uint32_t change) const;
  /// The 32-bit half of the stamp slot of `change` that holds its tag: a
  /// futex word that changes when that stamp is written.
  std::uint32_t* StampTagWord(std::uint32_t change) const;

  /// Makes the state `signalled`, adding one to the word when it changes,
  /// stamps the change and wakes every waiter. Safe from any thread and
  /// process at once.
  void Change(bool signalled);

  /// Sleeps on the state word alone while it holds `expected` (FutexWait),
  /// as a wait does where futex_waitv is missing, counted as one of this
  /// process's sleepers on the word, unless the move count is no longer
  /// `moves`. Returns as FutexWait does (EAGAIN for a move).
  int SleepAlone(std::uint32_t expected, std::uint32_t moves, const timespec* deadline);

  /// After the handles on this file moved (the move count changed): wakes
  /// its word until this process's sleepers on it have left. A wake writes
  /// nothing: the file, which may be someone else's by now, is not changed.
  void WakeSleepersAlone();

 private:
  UniqueFd fd_;
  char* mapping_;
  std::atomic<int> alone_{0};  // threads of this process in SleepAlone
};

/// How many times a handle of this process has moved to another file: a
/// word of this process's own memory that every wait sleeps on beside the
/// state words (a private futex), so that a move wakes every thread that
/// waits on a handle, whether it already sleeps or is about to.
std::uint32_t* MoveCountWord();
std::uint32_t LoadMoveCount();

/// One open handle to an event.
class Event {
 public:
  Event(UniqueFd fd, char* mapping, std::string file);
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  /// The file the handle is on now. Read LoadMoveCount() before it: when
  /// the count has not changed since, neither has the file.
  std::shared_ptr<EventFile> file() const {
    std::lock_guard<std::mutex> lock(file_mu_);
    return file_;
  }
  std::uint32_t Load() const { return file()->Load(); }

  /// See EventFile::Change.
  [[nodiscard]] bool Change(bool signalled);

  /// Keeps the handle where its name leads in `dir`: when the file it is on
  /// is no longer the one at its name there (the directory was made anew,
  /// or the file was deleted), creates the event there in this handle's
  /// state, or joins it if someone already did, moves the handle to it and
  /// wakes every wait of this process. The old file is let go of when the
  /// last thread that used it lets go. True when the handle is in place;
  /// else `why` says why not.
  bool Reinstate(const ObjectDirectory::View& dir, std::string& why);

  const std::string& name() const { return name_; }

 private:
  std::mutex mu_;  // Reinstate only
  // Guards file_ alone, for a moment per look: a plain lock rather than
  // std::atomic<std::shared_ptr>, whose ordering race detectors do not see.
  mutable std::mutex file_mu_;
  std::shared_ptr<EventFile> file_;
  std::string name_;  // the file's name in the directory
};

/// Opens the event whose file is `file`, or creates it when no process
/// holds it, in the state `initially_signalled`. Null on failure. `created`
/// tells which happened.
std::shared_ptr<Event> CreateOrOpenEventFile(const ObjectDirectory::View& dir, const char* file,
                                             bool initially_signalled, bool* created = nullptr);

/// Opens the event only if some process holds it; null otherwise.
std::shared_ptr<Event> OpenEventFile(const ObjectDirectory::View& dir, const char* file);

}  // namespace mox::platform_linux
