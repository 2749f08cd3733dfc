// Named mutexes: a peer's running marker. A mutex exists while some open
// file description holds a shared lock on byte 0 of its file.
#pragma once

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

/// Creates or opens the mutex's file and holds it; null on failure.
std::shared_ptr<HeldMutex> HoldMutexFile(const ObjectDirectory::View& dir, const char* file);

}  // namespace mox::platform_linux
