#include "platform/linux/directory_watch.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdint>

namespace mox::platform_linux {
namespace {

// What happens to entries of the parent that could be the directory going
// (a removal, a rename away), and what happens to the parent itself.
constexpr std::uint32_t kEntryGone = IN_DELETE | IN_MOVED_FROM;
constexpr std::uint32_t kParentGone = IN_DELETE_SELF | IN_MOVE_SELF;
constexpr std::uint32_t kWatchLost = kParentGone | IN_UNMOUNT | IN_IGNORED;

}  // namespace

DirectoryWatch::DirectoryWatch(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const std::size_t slash = trimmed.rfind('/');
  if (slash == std::string::npos || slash + 1 >= trimmed.size()) return;
  parent_ = slash == 0 ? "/" : trimmed.substr(0, slash);
  name_ = trimmed.substr(slash + 1);
  inotify_.Reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  stop_.Reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!inotify_ || !stop_ || !WatchParent()) wd_ = -1;
}

bool DirectoryWatch::WatchParent() {
  wd_ = ::inotify_add_watch(inotify_.get(), parent_.c_str(), kEntryGone | kParentGone | IN_ONLYDIR);
  return wd_ >= 0;
}

DirectoryWatch::Wake DirectoryWatch::Wait() {
  // Every deletion in the parent (for /tmp, many) wakes this thread; it
  // only compares names and goes back to sleep.
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    pollfd fds[2] = {
        {inotify_.get(), POLLIN, 0},
        {stop_.get(),    POLLIN, 0},
    };
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Wake::parent_gone;
    }
    if (fds[1].revents != 0) return Wake::stopped;
    const ssize_t n = ::read(inotify_.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Wake::parent_gone;
    }
    bool changed = false;
    bool lost = false;
    for (const char* p = buffer; p < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(p);
      p += sizeof(inotify_event) + event->len;
      if ((event->mask & IN_Q_OVERFLOW) != 0) {
        changed = true;  // events were dropped: ours may be among them
      } else if (event->wd != wd_) {
        continue;  // an earlier parent's watch winding down
      } else if ((event->mask & kWatchLost) != 0) {
        lost = true;
      } else if (event->len > 0 && name_ == event->name) {
        changed = true;
      }
    }
    if (lost) {
      // The parent was removed, renamed or unmounted: watch whatever is at
      // its path now. The directory has left its path in any case.
      ::inotify_rm_watch(inotify_.get(), wd_);
      return WatchParent() ? Wake::changed : Wake::parent_gone;
    }
    if (changed) return Wake::changed;
  }
}

void DirectoryWatch::Stop() {
  static_cast<void>(::eventfd_write(stop_.get(), 1));
}

}  // namespace mox::platform_linux
