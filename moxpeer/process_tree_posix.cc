#include "moxpeer/process_tree_posix.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace mox::moxpeer {
namespace {

#ifndef SYS_pidfd_open
constexpr long kPidfdOpen = 434;
#else
constexpr long kPidfdOpen = SYS_pidfd_open;
#endif
#ifndef SYS_pidfd_send_signal
constexpr long kPidfdSendSignal = 424;
#else
constexpr long kPidfdSendSignal = SYS_pidfd_send_signal;
#endif

// How deep one walk goes; a chain deeper than this is reached level by
// level as the processes above it end and it moves up to the subreaper.
constexpr int kMaxDepth = 64;

// "/proc/PID/task", "/proc/PID/task/TID/children", "/proc/PID/stat",
// without snprintf, which is not async-signal-safe.
class Path {
 public:
  Path& Text(const char* text) {
    while (*text != '\0' && length_ + 1 < sizeof text_) text_[length_++] = *text++;
    text_[length_] = '\0';
    return *this;
  }
  Path& Number(long n) {
    char digits[24];
    int count = 0;
    do {
      digits[count++] = static_cast<char>('0' + n % 10);
      n /= 10;
    } while (n > 0 && count < 24);
    while (count > 0 && length_ + 1 < sizeof text_) text_[length_++] = digits[--count];
    text_[length_] = '\0';
    return *this;
  }
  const char* c_str() const { return text_; }

 private:
  char text_[96] = {};
  std::size_t length_ = 0;
};

int Open(const Path& path, int flags) {
  int fd;
  while ((fd = ::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC)) < 0 && errno == EINTR) {
  }
  return fd;
}

// The state letter and the parent of `pid`, from /proc/PID/stat; false when
// it has gone.
bool ReadStat(pid_t pid, char& state, pid_t& parent) {
  const int fd = Open(Path().Text("/proc/").Number(pid).Text("/stat"), 0);
  if (fd < 0) return false;
  char text[512];
  ssize_t n;
  while ((n = ::read(fd, text, sizeof text)) < 0 && errno == EINTR) {
  }
  ::close(fd);
  if (n <= 0) return false;
  // The name, in parentheses, may hold anything: read from the last ')'.
  const char* end = text + n;
  const char* p = end;
  while (p > text && p[-1] != ')') --p;
  if (p == text || end - p < 4) return false;
  state = p[1];
  parent = 0;
  for (p += 3; p < end && *p >= '0' && *p <= '9'; ++p) parent = parent * 10 + (*p - '0');
  return true;
}

// Signals `pid`, seen as a child of `parent` (`direct`: of the root).
// True when it is a live process that was signalled.
bool SignalOne(pid_t parent, pid_t pid, int sig, bool direct) {
  // The pidfd pins the process that has the pid now; if that is still
  // `parent`'s child, it is the one that was listed, or one `parent` made
  // since, which is as much the tree's.
  const int pidfd = direct ? -1 : static_cast<int>(::syscall(kPidfdOpen, pid, 0));
  if (!direct && pidfd < 0 && errno != ENOSYS) return false;  // gone
  char state = '?';
  pid_t now_parent = 0;
  // Without a stat to read (/proc mounted with hidepid, say) only the
  // root's own child is signalled, by its pid.
  const bool known = ReadStat(pid, state, now_parent);
  const bool ours = known ? direct || now_parent == parent : direct;
  bool signalled = false;
  if (ours && state != 'Z' && state != 'X') {
    signalled = pidfd >= 0 ? ::syscall(kPidfdSendSignal, pidfd, sig, nullptr, 0) == 0
                           : ::kill(pid, sig) == 0;
    // Stopped: it would act on the signal only once continued (SIGKILL
    // needs no help).
    if (signalled && sig != SIGKILL && state == 'T') {
      if (pidfd >= 0) {
        ::syscall(kPidfdSendSignal, pidfd, SIGCONT, nullptr, 0);
      } else {
        ::kill(pid, SIGCONT);
      }
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return signalled;
}

struct Walk {
  int sig;
  TreeSignalled counts;

  // Signals the processes listed in one children file of `parent`, and
  // below each of them.
  void Children(pid_t parent, int fd, int depth) {
    char text[256];
    pid_t pid = 0;
    bool digits = false;
    for (;;) {
      const ssize_t n = ::read(fd, text, sizeof text);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        if (text[i] >= '0' && text[i] <= '9') {
          pid = pid * 10 + (text[i] - '0');
          digits = true;
        } else if (digits) {
          One(parent, pid, depth);
          pid = 0;
          digits = false;
        }
      }
    }
    if (digits) One(parent, pid, depth);
  }

  void One(pid_t parent, pid_t pid, int depth) {
    if (!SignalOne(parent, pid, sig, depth == 0)) return;
    ++counts.all;
    if (depth == 0) ++counts.children;
    if (depth + 1 < kMaxDepth) (void)Below(pid, depth + 1);
  }

  // Every thread of `pid` has a children file of its own. False when none
  // could be read.
  bool Below(pid_t pid, int depth) {
    const int dir = Open(Path().Text("/proc/").Number(pid).Text("/task"), O_DIRECTORY);
    if (dir < 0) return false;
    bool listed = false;
    alignas(8) char entries[512];
    for (;;) {
      const long n = ::syscall(SYS_getdents64, dir, entries, sizeof entries);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (long at = 0; at < n;) {
        // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
        std::uint16_t length;
        std::memcpy(&length, entries + at + 16, sizeof length);
        const char* name = entries + at + 19;
        at += length;
        if (*name < '0' || *name > '9') continue;
        long tid = 0;
        for (const char* c = name; *c >= '0' && *c <= '9'; ++c) tid = tid * 10 + (*c - '0');
        const int fd =
            Open(Path().Text("/proc/").Number(pid).Text("/task/").Number(tid).Text("/children"), 0);
        if (fd < 0) continue;
        listed = true;
        Children(pid, fd, depth);
        ::close(fd);
      }
    }
    ::close(dir);
    return listed;
  }
};

}  // namespace

TreeSignalled SignalTree(pid_t root, int sig, bool& ok) {
  const int saved = errno;
  Walk walk{sig, {}};
  ok = walk.Below(root, 0);
  errno = saved;
  return walk.counts;
}

}  // namespace mox::moxpeer
