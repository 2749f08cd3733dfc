// Named mutexes: a peer's running marker. A mutex exists while some open
// file description holds a shared lock on byte 0 of its file.
#pragma once

#include <chrono>
#include <memory>

#include "platform/linux/fd.h"
#include "platform/linux/object_directory.h"

namespace mox::platform_linux {

/// A held mutex; destroying it lets go.
class HeldMutex {
 public:
  HeldMutex(UniqueFd fd, const char* file);
  ~HeldMutex();
  HeldMutex(const HeldMutex&) = delete;
  HeldMutex& operator=(const HeldMutex&) = delete;

  /// Holds the mutex of the same name in `dir` (a directory made anew after
  /// the old one was removed) and lets go of the old file. False, still
  /// holding the old one, when the new file cannot be held. Not to be
  /// called while another thread uses or destroys this object.
  [[nodiscard]] bool Reinstate(const ObjectDirectory::View& dir);

 private:
  UniqueFd fd_;
  ObjectFile file_;
};

/// True when some process holds the mutex whose file is `file`. Creates
/// nothing and takes no lock, so a file left by a dead holder reads as
/// absent.
bool MutexExists(const ObjectDirectory::View& dir, const char* file);

/// How long a hold waits for another process's creation lock on the mutex
/// file: as for events, a decision holds it for microseconds.
inline constexpr std::chrono::milliseconds kMutexDecisionLimit{500};

/// Creates or opens the mutex's file and holds it; null on failure. The
/// hold is decided under the file's creation lock (an exclusive lock on
/// byte 1): take the handle lock, then look for other holders. So of two
/// processes holding at once exactly one finds none, and `already_held`
/// (when given) tells which this one is.
std::shared_ptr<HeldMutex> HoldMutexFile(const ObjectDirectory::View& dir, const char* file,
                                         bool* already_held = nullptr);

}  // namespace mox::platform_linux
