// The private directory that holds this user's named objects, and the rules
// by which an object's file is named, opened and refused.
#pragma once

#include <limits.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/linux/directory_watch.h"
#include "platform/linux/fd.h"

namespace mox::platform_linux {

inline constexpr std::size_t kFileNameMax = NAME_MAX;
using ObjectFile = char[kFileNameMax + 1];

inline constexpr const char* kMutexSuffix = ".mutex";
inline constexpr const char* kEventSuffix = ".event";

/// The file name of a named object: bytes outside [A-Za-z0-9._-], and a
/// leading '.', become %XX (upper-case hex), then the suffix. False for an
/// empty name or one whose file name would be too long.
[[nodiscard]] bool ObjectFileName(const char* name, const char* suffix, ObjectFile& out);

/// The object directory: $MOX_OBJECT_DIR; else, within an installation
/// (installation.h), that installation's, which only its account may use;
/// else this user's, /tmp/moxctrl-<euid>.
/// Looked up at each use (a getenv and a compare) and opened once per path,
/// with a shared flock on it for as long as the process lives; a refused
/// path is reported once on standard error and stays refused.
///
/// The path is taken without trailing slashes, repeated slashes or "."
/// components ("/a//b/./" is "/a/b"), and refused when it has a ".."
/// component or any of its components is a symbolic link: the directory
/// must be the entry its path names, so that its removal can be noticed.
class ObjectDirectory {
 public:
  struct View {
    int fd;       // -1 when refused
    uid_t owner;  // the effective user the directory was checked against
    ObjectDirectory* directory;
    // Keeps `fd` open while the view is in use, even once the directory
    // has been replaced.
    std::shared_ptr<const void> lease = nullptr;
  };

  ObjectDirectory();
  /// Stops the watch, if one runs, and waits for it to end.
  ~ObjectDirectory();
  ObjectDirectory(const ObjectDirectory&) = delete;
  ObjectDirectory& operator=(const ObjectDirectory&) = delete;

  /// The directory in use. Its descriptor stays open as long as this
  /// object, even after the directory is replaced.
  View Get();

  /// The path of the directory in use, in plain form.
  std::string Path();

  /// Says on standard error, once per file, that an object file in this
  /// directory was refused: the operation on it fails, and without the line
  /// a start or stop would end looking as if it had been done.
  void ReportRefusedFile(const char* file, const char* reason);

  /// From the first call on (later calls do nothing), a background thread
  /// sleeps until the directory in use leaves its path (removed or renamed
  /// away) or a file in it is removed or replaced. It then makes the
  /// directory anew at the same path, with the same checks, switches Get()
  /// to it and calls `restore` with the view, holding no lock of this
  /// object; `restore` returns what it could not put back (empty when
  /// everything is in place). While anything is missing the heal is
  /// degraded and tries again on a timer as well (object_heal.h). Does
  /// nothing while the directory is refused.
  void WatchForRemoval(std::function<std::string(const View&)> restore);

  /// After an operation in `stale` found its directory gone (ENOENT on a
  /// create), or the directory could not be had as it went each time it
  /// was made: takes the directory at the path afresh, making it if need
  /// be, unless it is still the one in use or was taken afresh already.
  /// False when the path cannot be used (now, or for good).
  bool Renew(const View& stale);

  /// Says, once, that the directory could not be had because it was
  /// removed each time it was made, if that is still so.
  void ReportVanished();
  bool Vanished();

 private:
  const std::string& DefaultPath();
  void Resolve(const std::string& given);
  /// `cure`: end the line with the advice to set MOX_OBJECT_DIR.
  void ReportDirectory(const char* reason, bool cure = true);
  UniqueFd Open(char* reason, std::size_t reason_size);
  /// Takes the shared flock on the directory's descriptor; when a cleaner
  /// holds it exclusively for the moment, a helper thread waits for it in
  /// the background, so that no operation ever waits.
  static void ShareFlock(int fd);
  bool InPlace() const;
  void RunWatch(const std::string& path, const std::function<std::string(const View&)>& restore);

  std::mutex mu_;
  std::string given_;  // the path as given, compared at each Get
  std::string path_;   // the same in plain form; the one used
  std::string default_path_;
  uid_t default_owner_ = 0;  // the account the default path belongs to
  bool resolved_ = false;
  bool vanished_ = false;  // the last open failed as the directory kept going
  UniqueFd fd_;
  uid_t owner_ = 0;
  std::vector<std::string> reported_;
  // Directories no longer in use, each kept open until the last view of it
  // is gone: an operation in another thread may still be working in one.
  // lease_ is held by every view of fd_.
  struct Retired {
    UniqueFd fd;
    std::weak_ptr<const void> lease;
  };
  void Retire();
  void CloseUnused();
  std::shared_ptr<const void> lease_ = std::make_shared<int>(0);
  std::vector<Retired> retired_;
  std::unique_ptr<DirectoryWatch> watch_;
  // The watch thread is detached, so that it never lingers unjoined once it
  // ends; the destructor waits for it through this.
  struct WatchEnd {
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
  };
  std::shared_ptr<WatchEnd> watch_end_;
};

/// Opens an object file without following a symbolic link, without blocking
/// on a FIFO or taking a terminal, and accepts it only if it is a regular
/// file with one link owned by the directory's user. A missing file gives
/// an empty descriptor without a report: it is an object that does not
/// exist.
UniqueFd OpenObjectFile(const ObjectDirectory::View& dir, const char* file, int flags);

/// Why a file with status `st` is not one of `dir`'s object files (not a
/// regular file, another owner, more than one link); empty when it is. No
/// link at all is a file replaced since it was looked at, not a refusal.
std::string ObjectFileRefusal(const struct stat& st, const ObjectDirectory::View& dir);

/// True when `fd` is the file now at `file` in the directory: nothing was
/// removed, renamed over or put in its place.
bool FileInPlace(const ObjectDirectory::View& dir, const char* file, int fd);

/// A path or name as a refusal line shows it: control characters and the
/// backslash written as C escapes (\n, \t, \r, \\, \xHH), so that the line
/// stays one line and says what the bytes were.
std::string Printable(std::string_view text);

/// `path` without repeated slashes, "." components and trailing slashes
/// ("/" stays "/"); the text is not otherwise changed.
std::string PlainPath(std::string_view path);

}  // namespace mox::platform_linux
