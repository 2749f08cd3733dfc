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
  explicit HeldMutex(UniqueFd fd) : fd_(std::move(fd)) {}
  ~HeldMutex();
  HeldMutex(const HeldMutex&) = delete;
  HeldMutex& operator=(const HeldMutex&) = delete;

 private:
  UniqueFd fd_;
};

/// True when some process holds the mutex whose file is `file`. Creates
/// nothing and takes no lock, so a file left by a dead holder reads as
/// absent.
bool MutexExists(const ObjectDirectory::View& dir, const char* file);

/// Creates or opens the mutex's file and holds it; null on failure.
std::shared_ptr<HeldMutex> HoldMutexFile(const ObjectDirectory::View& dir, const char* file);

}  // namespace mox::platform_linux
