// Named mutexes: a peer's running marker. A mutex exists while some open
// file description holds a shared lock on byte 0 of its file; a holder also
// binds a liveness mark (liveness_mark.h) that outlives a removal of its
// file.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "platform/linux/fd.h"
#include "platform/linux/object_directory.h"

namespace mox::platform_linux {

/// How long a hold waits for another process's creation lock on the mutex
/// file: as for events, a decision holds it for microseconds.
inline constexpr std::chrono::milliseconds kMutexDecisionLimit{500};

/// A held mutex; destroying it lets go.
class HeldMutex {
 public:
  HeldMutex(UniqueFd fd, const char* file, UniqueFd mark);
  ~HeldMutex();
  HeldMutex(const HeldMutex&) = delete;
  HeldMutex& operator=(const HeldMutex&) = delete;

  enum class Reinstated {
    in_place,        // the file held is the one at its name
    moved,           // now held at its name in `dir`, the old file let go of
    held_elsewhere,  // another process holds the file at its name and this
                     // one has no mark to prove it was first: not held there
    failed,          // not held there; `why` says why
  };

  /// Keeps the mutex where its name leads in `dir`. When the file held is
  /// no longer there, the new one is held as a first hold is: under its
  /// creation lock, asking who else holds it. Another holder is a copy
  /// that started while this one's file was gone; the copy holding the
  /// liveness mark stays (this one, when it has it: the other finds the
  /// mark and ends). The old file is let go of only once the new one is
  /// held. Safe from any thread.
  [[nodiscard]] Reinstated Reinstate(const ObjectDirectory::View& dir, std::string& why);

  bool marked() const { return static_cast<bool>(mark_); }
  const char* file() const { return file_; }

 private:
  std::mutex mu_;
  UniqueFd fd_;
  UniqueFd mark_;
  ObjectFile file_;
};

/// True when some process holds the mutex whose file is `file`, or, when
/// none holds a file there, the mark `mark_name` (empty: none asked).
/// Creates nothing and takes no lock, so a file left by a dead holder reads
/// as absent.
bool MutexExists(const ObjectDirectory::View& dir, const char* file, const std::string& mark_name);

/// What one look at a mutex's file found, for a status.
enum class MutexFileState {
  held,       // some process holds it
  not_held,   // a file in order that no process holds, or no file at all
  irregular,  // a file there that breaks the object files' rules, or cannot
              // be opened or examined
};

/// The file half of MutexExists in one open, reporting nothing: for a
/// status that tells a refused file itself and asks the liveness mark only
/// when the file is not held. On `irregular` nothing has been decided and
/// the caller looks closer.
MutexFileState ProbeMutexFile(const ObjectDirectory::View& dir, const char* file);

/// Creates or opens the mutex's file and holds it; null on failure. The
/// hold is decided under the file's creation lock (an exclusive lock on
/// byte 1): take the handle lock, then look for other holders. So of two
/// processes holding at once exactly one finds none; that one then binds
/// the mark `mark_name`, and finds a copy running when a process of this
/// user has it. `already_held` (when given) tells which this one is.
std::shared_ptr<HeldMutex> HoldMutexFile(const ObjectDirectory::View& dir, const char* file,
                                         const std::string& mark_name,
                                         bool* already_held = nullptr);

}  // namespace mox::platform_linux
