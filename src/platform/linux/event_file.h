// Named manual-reset events. An event's state is a 32-bit word in its file,
// mapped shared: bit 0 is "signalled", and every change adds one to the
// word, so a reader that sees the same value twice knows nothing happened in
// between. Set and reset change the word with a compare-and-swap, take no
// lock, and leave a stamp of when they did (change_stamp.h). Waiters sleep
// on the word with a shared futex.
#pragma once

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

/// One open handle to an event: the file, locked as a handle, and its
/// mapping.
class Event {
 public:
  Event(UniqueFd fd, char* mapping, std::string file);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  /// The state word. After a Reinstate it is another word: waiters fetch it
  /// again on every round and compare generation().
  std::uint32_t* word() const;
  std::uint32_t Load() const;
  /// Changes whenever the handle moves to another file.
  std::uint32_t generation() const { return generation_.load(std::memory_order_acquire); }

  /// The stamp slot of change `change` (a value the word had), as it
  /// stands: UnpackStamp tells whether it is that change's.
  std::uint64_t RawStamp(std::uint32_t change) const;
  /// The 32-bit half of the stamp slot of `change` that holds its tag: a
  /// futex word that changes when that stamp is written.
  std::uint32_t* StampTagWord(std::uint32_t change) const;

  /// Makes the state `signalled`, adding one to the word when it changes,
  /// stamps the change and wakes every waiter. Safe from any thread and
  /// process at once. False only when there is no mapping.
  [[nodiscard]] bool Change(bool signalled);

  /// Moves this handle to the event of the same file name in `dir` (the
  /// directory was made anew): creates it there in this handle's state, or
  /// joins it if someone already did, and wakes every waiter on the old
  /// word. The old mapping stays until the handle is closed, so a wait in
  /// another thread never touches freed memory.
  bool Reinstate(const ObjectDirectory::View& dir);

 private:
  std::mutex mu_;  // Reinstate only
  UniqueFd fd_;
  std::atomic<char*> mapping_;
  std::atomic<std::uint32_t> generation_{0};
  std::vector<char*> retired_;  // mappings of files left by Reinstate
  std::string file_;
};

/// Opens the event whose file is `file`, or creates it when no process
/// holds it, in the state `initially_signalled`. Null on failure. `created`
/// tells which happened.
std::shared_ptr<Event> CreateOrOpenEventFile(const ObjectDirectory::View& dir, const char* file,
                                             bool initially_signalled, bool* created = nullptr);

/// Opens the event only if some process holds it; null otherwise.
std::shared_ptr<Event> OpenEventFile(const ObjectDirectory::View& dir, const char* file);

}  // namespace mox::platform_linux
