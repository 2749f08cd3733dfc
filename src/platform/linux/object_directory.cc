#include "platform/linux/object_directory.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/linux/installation.h"
#include "platform/linux/object_heal.h"

namespace mox::platform_linux {
namespace {

// How often the directory is made again when it goes before it is opened.
constexpr int kMakeTries = 50;

}  // namespace

bool ObjectFileName(const char* name, const char* suffix, ObjectFile& out) {
  if (name == nullptr || *name == '\0') return false;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::size_t n = 0;
  const std::size_t suffix_len = std::strlen(suffix);
  for (const char* p = name; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '-' || (c == '.' && p != name);
    if (n + (plain ? 1 : 3) + suffix_len > kFileNameMax) return false;
    if (plain) {
      out[n++] = static_cast<char>(c);
    } else {
      out[n++] = '%';
      out[n++] = kHex[c >> 4];
      out[n++] = kHex[c & 0xF];
    }
  }
  std::memcpy(out + n, suffix, suffix_len + 1);
  return true;
}

ObjectDirectory::ObjectDirectory() = default;

ObjectDirectory::~ObjectDirectory() {
  if (watch_end_) {
    watch_->Stop();
    std::unique_lock<std::mutex> lock(watch_end_->mu);
    watch_end_->cv.wait(lock, [&] { return watch_end_->ended; });
  }
}

ObjectDirectory::View ObjectDirectory::Get() {
  const char* env = std::getenv("MOX_OBJECT_DIR");
  std::lock_guard<std::mutex> lock(mu_);
  if (env != nullptr && *env != '\0') {
    if (!resolved_ || given_ != env) Resolve(env);
  } else if (!resolved_ || given_ != DefaultPath()) {
    Resolve(DefaultPath());
  }
  return {fd_.get(), owner_, this, lease_};
}

std::string ObjectDirectory::Path() {
  std::lock_guard<std::mutex> lock(mu_);
  return path_;
}

void ObjectDirectory::ReportRefusedFile(const char* file, const char* reason) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string where = path_ + "/" + file;
  if (std::find(reported_.begin(), reported_.end(), where) != reported_.end()) return;
  std::string line = Printable(program_invocation_short_name);
  line += ": refusing object file ";
  line += Printable(where);
  line += ": ";
  line += reason;
  line += '\n';
  static_cast<void>(WriteAll(STDERR_FILENO, line.data(), line.size()));
  reported_.push_back(std::move(where));
}

bool ObjectDirectory::Renew(const View& stale) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!fd_ && !vanished_) return false;  // refused for good
  if (fd_.get() != stale.fd || (fd_ && InPlace())) return static_cast<bool>(fd_);
  char reason[160] = "";
  UniqueFd fd = Open(reason, sizeof reason);
  if (!fd) return false;
  Retire();
  fd_ = std::move(fd);
  return true;
}

void ObjectDirectory::WatchForRemoval(std::function<std::string(const View&)> restore) {
  static_cast<void>(Get());
  std::lock_guard<std::mutex> lock(mu_);
  if (watch_ || !fd_) return;
  // Made once even when it fails: inotify instances are few per user, and a
  // peer that cannot watch still works as long as nobody removes its
  // directory.
  watch_ = std::make_unique<DirectoryWatch>(path_);
  if (!watch_->ok()) return;
  // The thread starts with every signal blocked, so that it never takes a
  // signal meant for the process's own threads.
  sigset_t all;
  sigset_t before;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  try {
    auto end = std::make_shared<WatchEnd>();
    std::thread([this, end, path = path_, restore = std::move(restore)] {
      RunWatch(path, restore);
      std::lock_guard<std::mutex> lock(end->mu);
      end->ended = true;
      end->cv.notify_all();
    }).detach();
    watch_end_ = std::move(end);
  } catch (const std::system_error&) {
    // No thread to be had: go on unwatched, as above.
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// The watch thread, until the destructor stops it or the directory's
// parent cannot be watched any more.
void ObjectDirectory::RunWatch(const std::string& path,
                               const std::function<std::string(const View&)>& restore) {
  HealState heal;
  // The directory or files may have gone before the watch began: the first
  // round looks at both.
  DirectoryWatch::Wake wake = DirectoryWatch::Wake::files_changed;
  while (wake != DirectoryWatch::Wake::stopped) {
    View view{-1, 0, this};
    std::string missing;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // path_ differs only when this process changed MOX_OBJECT_DIR: the
      // directory it left is no longer its business.
      if (path_ == path && !InPlace()) {
        char reason[160] = "";
        UniqueFd fd = Open(reason, sizeof reason);
        if (fd) {
          Retire();
          fd_ = std::move(fd);
          view = {fd_.get(), owner_, this, lease_};
        } else {
          // Someone else's directory by now, say, or no room to make it:
          // keep the old one and try again.
          AppendMissing(missing, "the directory " + Printable(path) + ": " + reason);
        }
      } else if (path_ == path && fd_ && (wake != DirectoryWatch::Wake::changed || !heal.whole())) {
        // In place, but files in it may have been deleted or replaced, or
        // an earlier round could not put everything back: the objects of
        // this process are put back (a look per object when nothing is
        // missing).
        view = {fd_.get(), owner_, this, lease_};
      }
      // Before the objects are made there: a file that goes after this
      // is noticed.
      watch_->WatchEntries(fd_.get());
    }
    if (view.fd >= 0) AppendMissing(missing, restore(view));
    view = {};
    {
      std::lock_guard<std::mutex> lock(mu_);
      CloseUnused();
    }
    if (wake == DirectoryWatch::Wake::parent_gone) return;
    heal.Note(missing);
    watch_->SetDegraded(!heal.whole());
    wake = watch_->Wait(heal.RetryAfterMs());
  }
}

void ObjectDirectory::Retire() {
  CloseUnused();
  if (fd_) retired_.push_back({std::move(fd_), lease_});
  lease_ = std::make_shared<int>(0);
}

void ObjectDirectory::CloseUnused() {
  std::erase_if(retired_, [](const Retired& r) { return r.lease.expired(); });
}

bool ObjectDirectory::InPlace() const {
  struct stat held;
  struct stat there;
  return fd_ && ::fstat(fd_.get(), &held) == 0 && ::lstat(path_.c_str(), &there) == 0 &&
         held.st_dev == there.st_dev && held.st_ino == there.st_ino;
}

const std::string& ObjectDirectory::DefaultPath() {
  // One rule for every user, root included: a directory under /tmp outlives
  // the login session (docs/objects.md says why not /dev/shm or
  // XDG_RUNTIME_DIR). Within an installation, the installation's own
  // directory, whoever asks: one installation, one set of objects.
  if (default_path_.empty()) {
    const Installation& installation = ThisInstallation();
    if (installation.kind == Installation::Kind::found) {
      default_path_ = NamespacePath(installation);
      default_owner_ = installation.owner;
    } else {
      default_path_ = "/tmp/moxctrl-" + std::to_string(::geteuid());
      default_owner_ = ::geteuid();
    }
  }
  return default_path_;
}

void ObjectDirectory::Resolve(const std::string& given) {
  given_ = given;
  path_ = PlainPath(given);
  resolved_ = true;
  Retire();
  owner_ = ::geteuid();
  char reason[160] = "";
  if (given == default_path_ && default_owner_ != owner_) {
    // Another account's installation: neither made nor used by this one,
    // which would take the name from its owner or hold objects in it that
    // the owner's processes refuse.
    std::snprintf(reason, sizeof reason,
                  "it belongs to uid %u, who runs the installation here; run this program as "
                  "that account",
                  static_cast<unsigned>(default_owner_));
    ReportDirectory(reason, false);
    return;
  }
  UniqueFd fd = Open(reason, sizeof reason);
  if (fd) {
    fd_ = std::move(fd);
    return;
  }
  // One that kept going as it was made is taken afresh by Renew; the
  // caller reports it if that does not help either.
  if (!vanished_) ReportDirectory(reason);
}

bool ObjectDirectory::Vanished() {
  std::lock_guard<std::mutex> lock(mu_);
  return vanished_;
}

void ObjectDirectory::ReportVanished() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!fd_ && vanished_) ReportDirectory("it is removed again each time it is made");
}

void ObjectDirectory::ReportDirectory(const char* reason, bool cure) {
  if (std::find(reported_.begin(), reported_.end(), path_) != reported_.end()) return;
  reported_.push_back(path_);
  // One line, in one write, so it cannot interleave with other output. It
  // names the variable: the cure for a taken or unsafe path is another one.
  std::string line = Printable(program_invocation_short_name);
  line += ": cannot use object directory ";
  line += Printable(path_);
  line += ": ";
  line += reason;
  line += cure ? "; set MOX_OBJECT_DIR to a directory of your own\n" : "\n";
  static_cast<void>(WriteAll(STDERR_FILENO, line.data(), line.size()));
}

UniqueFd ObjectDirectory::Open(char* reason, std::size_t reason_size) {
  if (path_.front() != '/') {
    // A relative path would name a different directory for a peer that
    // runs elsewhere, and split the namespace.
    std::snprintf(reason, reason_size, "it is not an absolute path");
    return {};
  }
  // Down the path one component at a time, following no symbolic link:
  // the directory must be the very entry its path names, or the watch of
  // its parent would look at a name the directory is not found under
  // (a link given as "link/" is followed by the kernel despite O_NOFOLLOW).
  // O_PATH needs no read permission on the parents, only search.
  UniqueFd parent(OpenAt(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!parent) {
    std::snprintf(reason, reason_size, "it cannot be opened (%s)", std::strerror(errno));
    return {};
  }
  std::string_view rest = std::string_view(path_).substr(1);
  std::string_view name;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    name = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (name == "..") {
      std::snprintf(reason, reason_size, "it has a .. component");
      return {};
    }
    if (rest.empty()) break;  // the directory itself
    const std::string component(name);
    UniqueFd next(OpenAt(parent.get(), component.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!next || ::fstat(next.get(), &st) != 0) {
      // A missing or unusable parent: only the last component is made.
      const int error = errno;
      std::snprintf(reason, reason_size, "it cannot be %s (%s)",
                    error == EACCES ? "opened" : "created", std::strerror(error));
      return {};
    }
    if (S_ISLNK(st.st_mode)) {
      const std::string through =
          path_.substr(0, static_cast<std::size_t>(name.data() - path_.data()) + name.size());
      std::snprintf(reason, reason_size, "it goes through a symbolic link (%s)",
                    Printable(through).c_str());
      return {};
    }
    if (!S_ISDIR(st.st_mode)) {
      std::snprintf(reason, reason_size, "it cannot be created (%s)", std::strerror(ENOTDIR));
      return {};
    }
    parent = std::move(next);
  }
  // "/" itself has no last component: it is opened as it is.
  const std::string last = name.empty() ? std::string(".") : std::string(name);
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd fd(OpenAt(parent.get(), last.c_str(), kFlags));
  bool created = false;
  // A cleaner may remove the directory again between its making and its
  // opening: make it again, a bounded number of times.
  for (int tries = 0; !fd && errno == ENOENT && tries < kMakeTries; ++tries) {
    created = ::mkdirat(parent.get(), last.c_str(), 0700) == 0;
    if (!created && errno != EEXIST) {
      std::snprintf(reason, reason_size, "it cannot be created (%s)", std::strerror(errno));
      return {};
    }
    fd.Reset(OpenAt(parent.get(), last.c_str(), kFlags));
  }
  vanished_ = !fd && errno == ENOENT;
  if (!fd) {
    const int error = errno;
    // Say what is there rather than how opening it failed: another user's
    // directory (mode 0700) fails with EACCES, a link with ELOOP, a file
    // with ENOTDIR.
    struct stat st;
    if (::fstatat(parent.get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) {
        std::snprintf(reason, reason_size, "it is a symbolic link");
        return {};
      }
      if (!S_ISDIR(st.st_mode)) {
        std::snprintf(reason, reason_size, "it is not a directory");
        return {};
      }
      if (st.st_uid != owner_) {
        std::snprintf(reason, reason_size, "it is owned by uid %u, not by uid %u",
                      static_cast<unsigned>(st.st_uid), static_cast<unsigned>(owner_));
        return {};
      }
    }
    std::snprintf(reason, reason_size, "it cannot be opened (%s)", std::strerror(error));
    return {};
  }
  // A new directory gets exactly 0700 whatever the umask.
  if (created) ::fchmod(fd.get(), 0700);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    std::snprintf(reason, reason_size, "it cannot be examined (%s)", std::strerror(errno));
    return {};
  }
  if (st.st_uid != owner_) {
    std::snprintf(reason, reason_size, "it is owned by uid %u, not by uid %u",
                  static_cast<unsigned>(st.st_uid), static_cast<unsigned>(owner_));
    return {};
  }
  if ((st.st_mode & 077) != 0) {
    std::snprintf(reason, reason_size, "it is open to group or others (mode %04o)",
                  static_cast<unsigned>(st.st_mode & 07777));
    return {};
  }
  ShareFlock(fd.get());
  return fd;
}

// Every process that uses the directory holds a shared flock on it for its
// whole life: age-based temp cleaners (systemd-tmpfiles) skip a directory
// that some process has locked. A cleaner holds its exclusive lock for a
// moment while it looks; a process that comes then must neither wait for it
// nor do without the lock for good (the next clean would take its files).
// So it takes the lock in the background: a helper thread blocks in flock
// on a duplicate of the descriptor and ends once it is granted. A flock
// belongs to the open file description, which the duplicate shares, so the
// lock stays when the duplicate is closed; it goes with the directory's
// descriptor, as the lock taken at once would.
void ObjectDirectory::ShareFlock(int fd) {
  if (::flock(fd, LOCK_SH | LOCK_NB) == 0 || errno != EWOULDBLOCK) return;
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return;
  // Every signal blocked, so that it never takes one meant for the
  // program's own threads. Detached: it may wait past this object's life
  // (a lock held by a stopped cleaner), and takes nothing of it along.
  sigset_t all;
  sigset_t before;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  try {
    std::thread([copy] {
      while (::flock(copy, LOCK_SH) != 0 && errno == EINTR) {
      }
      ::close(copy);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: go on without the lock, as before.
    ::close(copy);
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

std::string Printable(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  return out;
}

std::string PlainPath(std::string_view path) {
  std::string out;
  if (!path.empty() && path.front() == '/') out = "/";
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (!out.empty() && out.back() != '/') out += '/';
    out += part;
  }
  // Nothing but dots and slashes in a relative path: the working directory.
  if (out.empty()) out = ".";
  return out;
}

bool FileInPlace(const ObjectDirectory::View& dir, const char* file, int fd) {
  struct stat held;
  struct stat there;
  return ::fstat(fd, &held) == 0 && ::fstatat(dir.fd, file, &there, AT_SYMLINK_NOFOLLOW) == 0 &&
         held.st_dev == there.st_dev && held.st_ino == there.st_ino;
}

std::string ObjectFileRefusal(const struct stat& st, const ObjectDirectory::View& dir) {
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  if (st.st_uid != dir.owner) {
    return "it is owned by uid " + std::to_string(st.st_uid) + ", not by uid " +
           std::to_string(dir.owner);
  }
  if (st.st_nlink > 1) return "it has " + std::to_string(st.st_nlink) + " links";
  return {};
}

UniqueFd OpenObjectFile(const ObjectDirectory::View& dir, const char* file, int flags) {
  UniqueFd fd(OpenAt(dir.fd, file, flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600));
  char reason[96];
  if (!fd) {
    const int error = errno;
    if (error == ENOENT) return {};
    if (error == ELOOP) {
      std::snprintf(reason, sizeof reason, "it is a symbolic link");
    } else if (error == EISDIR) {
      std::snprintf(reason, sizeof reason, "it is a directory");
    } else {
      std::snprintf(reason, sizeof reason, "it cannot be opened (%s)", std::strerror(error));
    }
    dir.directory->ReportRefusedFile(file, reason);
    return {};
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    std::snprintf(reason, sizeof reason, "it cannot be examined (%s)", std::strerror(errno));
  } else if (!S_ISREG(st.st_mode)) {
    std::snprintf(reason, sizeof reason, "it is not a regular file");
  } else if (st.st_uid != dir.owner) {
    std::snprintf(reason, sizeof reason, "it is owned by uid %u, not by uid %u",
                  static_cast<unsigned>(st.st_uid), static_cast<unsigned>(dir.owner));
  } else if (st.st_nlink == 0) {
    // Deleted as it was opened (a cleaner at work): no object there, and
    // nothing to report; a create tries again.
    errno = ENOENT;
    return {};
  } else if (st.st_nlink != 1) {
    std::snprintf(reason, sizeof reason, "it has %lu links",
                  static_cast<unsigned long>(st.st_nlink));
  } else {
    return fd;
  }
  dir.directory->ReportRefusedFile(file, reason);
  return {};
}

}  // namespace mox::platform_linux
