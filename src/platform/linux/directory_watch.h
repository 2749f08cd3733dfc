// Knowing, without polling, when a directory may have left its path:
// removed (rm -rf, systemd-logind's RemoveIPC, a temp cleaner) or renamed
// away.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/linux/fd.h"

namespace mox::platform_linux {

/// Watches the parent of a path for the removal or renaming of the path's
/// last component, with inotify, and while the heal is degraded also for
/// its creation, a rename onto it and a change of its attributes (a chmod,
/// a chown): the repairs that let a heal that failed go through. A watch on the directory itself
/// would not do: the kernel reports the removal of a directory to such a watch only when the last
/// descriptor of it closes, and the object directory's stay open. It does serve for the files in
/// it: a cleaner may delete those and leave the directory (find DIR -type f -delete), which is the
/// same harm.
class DirectoryWatch {
 public:
  /// Starts watching; false from ok() when inotify or the parent cannot be
  /// watched (no inotify instance left, a parent that is missing).
  explicit DirectoryWatch(const std::string& path);
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;

  [[nodiscard]] bool ok() const { return wd_ >= 0; }

  enum class Wake {
    changed,        // the entry may have gone: look at the path
    files_changed,  // files of the directory may have gone (and the entry
                    // too): look at the path, then at the files
    parent_gone,    // the parent left its path and cannot be watched again, or
                    // the watch failed: nothing more will be noticed
    stopped,        // Stop was called
    timed_out,      // the time given to Wait passed
  };

  /// While degraded, the parent's watch also reports the entry being made,
  /// renamed onto or changed in its attributes (as `changed`). Whole, it
  /// does not: those come for every file made in a parent like /tmp.
  void SetDegraded(bool degraded);

  /// Watches the entries of the directory open as `directory_fd` from now
  /// on (and no longer those of a directory given before): their removal,
  /// renaming away, creation or a rename onto one of them (a file put over
  /// an object's from outside) wakes Wait. Call it before making the files whose loss
  /// matters, so that none goes unnoticed.
  void WatchEntries(int directory_fd);

  /// Sleeps in the kernel until something may have happened to the entry
  /// (changed), or an entry of the directory given to WatchEntries was
  /// removed, renamed away, made or renamed onto, or the kernel's event
  /// queue overflowed, which may hide either (files_changed), or until Stop,
  /// or until `timeout_ms` passed (-1: no limit). Events about other
  /// entries of the parent are skipped.
  [[nodiscard]] Wake Wait(int timeout_ms = -1);

  /// Makes Wait return `stopped`, now or at its next call. Safe from any
  /// thread.
  void Stop();

 private:
  [[nodiscard]] bool WatchParent();

  bool degraded_ = false;
  std::string parent_;
  std::string name_;
  UniqueFd inotify_;
  UniqueFd stop_;
  int wd_ = -1;
  // The watch on the entries of the directory in use, and that directory.
  int entries_wd_ = -1;
  dev_t entries_dev_ = 0;
  ino_t entries_ino_ = 0;
};

}  // namespace mox::platform_linux
