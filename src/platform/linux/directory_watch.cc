#include "platform/linux/directory_watch.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

namespace mox::platform_linux {
namespace {

// What happens to entries of the parent that could be the directory going
// (a removal, a rename away), what could repair a heal that failed (the
// entry made, renamed onto, its mode or owner changed), and what happens to
// the parent itself.
constexpr std::uint32_t kEntryGone = IN_DELETE | IN_MOVED_FROM;
constexpr std::uint32_t kEntryRepaired = IN_CREATE | IN_MOVED_TO | IN_ATTRIB;
constexpr std::uint32_t kParentGone = IN_DELETE_SELF | IN_MOVE_SELF;
constexpr std::uint32_t kWatchLost = kParentGone | IN_UNMOUNT | IN_IGNORED;
// What happens to a file in the directory that could be an object going or
// being replaced: removed, renamed away, or another file renamed onto its
// name (a restore from a backup); a file made is looked at too, so that
// the heal sees a name taken between its looks.
constexpr std::uint32_t kFileGone = IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE;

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
  const std::uint32_t mask =
      kEntryGone | kParentGone | IN_ONLYDIR | (degraded_ ? kEntryRepaired : 0u);
  wd_ = ::inotify_add_watch(inotify_.get(), parent_.c_str(), mask);
  return wd_ >= 0;
}

void DirectoryWatch::SetDegraded(bool degraded) {
  if (degraded == degraded_ || wd_ < 0) return;
  degraded_ = degraded;
  // On the same inode, the same watch with the new mask; a parent that
  // moved meanwhile is noticed by the old watch's events.
  static_cast<void>(WatchParent());
}

void DirectoryWatch::WatchEntries(int directory_fd) {
  struct stat st;
  if (directory_fd < 0 || ::fstat(directory_fd, &st) != 0) return;
  if (entries_wd_ >= 0 && st.st_dev == entries_dev_ && st.st_ino == entries_ino_) return;
  if (entries_wd_ >= 0) {
    // Its IN_IGNORED comes with the next read and is skipped there.
    ::inotify_rm_watch(inotify_.get(), entries_wd_);
    entries_wd_ = -1;
  }
  // Through the descriptor, so that the watch is on the very directory in
  // use even if another one took its path meanwhile (that removal is then
  // reported by the parent's watch); by its path where /proc is missing.
  const std::string through = "/proc/self/fd/" + std::to_string(directory_fd);
  int wd = ::inotify_add_watch(inotify_.get(), through.c_str(), kFileGone | IN_ONLYDIR);
  if (wd < 0) {
    wd = ::inotify_add_watch(inotify_.get(), (parent_ + "/" + name_).c_str(),
                             kFileGone | IN_ONLYDIR | IN_DONT_FOLLOW);
  }
  if (wd < 0 || wd == wd_) return;
  entries_wd_ = wd;
  entries_dev_ = st.st_dev;
  entries_ino_ = st.st_ino;
}

DirectoryWatch::Wake DirectoryWatch::Wait(int timeout_ms) {
  // Every deletion in the parent (for /tmp, many) wakes this thread; it
  // only compares names and goes back to sleep.
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    pollfd fds[2] = {
        {inotify_.get(), POLLIN, 0},
        {stop_.get(),    POLLIN, 0},
    };
    const int ready = ::poll(fds, 2, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Wake::parent_gone;
    }
    if (ready == 0) return Wake::timed_out;
    if (fds[1].revents != 0) return Wake::stopped;
    const ssize_t n = ::read(inotify_.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Wake::parent_gone;
    }
    bool changed = false;
    bool files = false;
    bool lost = false;
    for (const char* p = buffer; p < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(p);
      p += sizeof(inotify_event) + event->len;
      if ((event->mask & IN_Q_OVERFLOW) != 0) {
        files = true;  // events were dropped: ours may be among them
      } else if (event->wd == entries_wd_) {
        // A file of the directory went: it may be an object of this process.
        if ((event->mask & kFileGone) != 0) files = true;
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
    if (files) return Wake::files_changed;
    if (changed) return Wake::changed;
  }
}

void DirectoryWatch::Stop() {
  static_cast<void>(::eventfd_write(stop_.get(), 1));
}

}  // namespace mox::platform_linux
