// Named manual-reset events. An event's state is a 32-bit word in its file,
// mapped shared: bit 0 is "signalled", and every change adds one to the
// word, so a reader that sees the same value twice knows nothing happened in
// between. Waiters sleep on the word with a shared futex.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/linux/fd.h"
#include "platform/linux/object_directory.h"

namespace mox::platform_linux {

/// One open handle to an event: the file, locked as a handle, and its
/// mapping.
class Event {
 public:
  Event(UniqueFd fd, void* mapping) : fd_(std::move(fd)), mapping_(mapping) {}
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  std::uint32_t* word() const;
  std::uint32_t Load() const;

  /// Makes the state `signalled`, adding one to the word when it changes,
  /// and wakes every waiter on a change. False when the state lock failed.
  [[nodiscard]] bool Change(bool signalled);

 private:
  int fd() const { return fd_.get(); }

  UniqueFd fd_;
  void* mapping_;
};

/// Opens the event whose file is `file`, or creates it when no process
/// holds it, in the state `initially_signalled`. Null on failure.
std::shared_ptr<Event> CreateOrOpenEventFile(const ObjectDirectory::View& dir, const char* file,
                                             bool initially_signalled);

/// Opens the event only if some process holds it; null otherwise.
std::shared_ptr<Event> OpenEventFile(const ObjectDirectory::View& dir, const char* file);

}  // namespace mox::platform_linux
