// The guardian of a test's root directory: a detached process that ends
// whatever the test left running there, whether the test ended by itself or
// was killed, and then removes the root.
//
//   mox_test_guardian ROOT TEST-PID
//
// It is started by the test (guardian.h) in a session of its own, with its
// parent gone, so that neither a kill of the test's process tree nor a
// signal to its process group reaches it. Descriptor 3 is the read end of a
// pipe whose write end the test alone holds; descriptor 4 the write end of
// the report pipe, whose read end the test holds. It writes its pid to the
// report pipe once it watches, then waits until the test writes to or closes
// its pipe, or ends (its pidfd). Then:
//
//  1. It kills every process that belongs to the root: an entry of its
//     environment names the root, or its working directory, its program or
//     one of its open files lies under the root or under the default object
//     directory of an installation under the root. SIGCONT and SIGKILL, then
//     it waits on each one's pidfd until it has ended (a zombie has), and
//     looks again until it finds none: what it kills may have started more.
//  2. It waits until no process holds a lock on a file there: a process on
//     its way out keeps its descriptors for a moment after /proc has stopped
//     showing whose it is. A whole-file write lock, waited for, is granted
//     once every other lock has gone.
//  3. It removes the default object directories of the installations under
//     the root (/tmp/moxctrl-<owner>.<device>.<inode> of their MOX
//     directory), then the root itself, then the private directories of
//     the notify sockets the processes it killed had bound: a peer removes
//     its own as it ends, which a killed one cannot.
//
// It writes one byte to the report pipe, 0 when all went well, and exits.
// A process the test itself still is never counted as belonging to the
// root. A bound (kGiveUp) ends the guardian should a process never end.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "process_support.h"

namespace {

namespace fs = std::filesystem;

constexpr int kWatchFd = 3;
constexpr int kReportFd = 4;
constexpr unsigned kGiveUpSeconds = 120;

int PidfdOpen(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

bool PidfdSignal(int pidfd, int signal) {
  return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0;
}

std::string Link(const std::string& path) {
  char buffer[4096];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  if (n <= 0) return {};
  std::string target(buffer, static_cast<std::size_t>(n));
  const std::string deleted = " (deleted)";
  if (target.ends_with(deleted)) target.resize(target.size() - deleted.size());
  return target;
}

// True when `path` is `dir` or lies below it.
bool Under(const std::string& path, const std::string& dir) {
  return path.starts_with(dir) && (path.size() == dir.size() || path[dir.size()] == '/');
}

bool UnderAny(const std::string& path, const std::vector<std::string>& dirs) {
  for (const std::string& dir : dirs) {
    if (Under(path, dir)) return true;
  }
  return false;
}

// True when the value of an environment entry names the root: the root
// itself or something in it, alone or in a list separated by colons.
bool NamesRoot(const std::string& entry, const std::string& root) {
  for (std::size_t at = entry.find(root); at != std::string::npos; at = entry.find(root, at + 1)) {
    const char before = at == 0 ? '\0' : entry[at - 1];
    const std::size_t end = at + root.size();
    const char after = end == entry.size() ? '\0' : entry[end];
    if ((before == '=' || before == ':') && (after == '\0' || after == '/' || after == ':')) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> Numbers(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
      names.push_back(name);
    }
  }
  ::closedir(d);
  return names;
}

bool Belongs(const std::string& thread, const std::string& root,
             const std::vector<std::string>& dirs) {
  if (UnderAny(Link(thread + "/cwd"), dirs) || UnderAny(Link(thread + "/exe"), dirs)) return true;
  const std::string env = mox::support::ReadFile(thread + "/environ");
  for (std::size_t start = 0; start < env.size();) {
    std::size_t end = env.find('\0', start);
    if (end == std::string::npos) end = env.size();
    if (NamesRoot(env.substr(start, end - start), root)) return true;
    start = end + 1;
  }
  for (const std::string& fd : Numbers(thread + "/fd")) {
    if (UnderAny(Link(thread + "/fd/" + fd), dirs)) return true;
  }
  return false;
}

// The MOX directories under the root, and the default object directory a
// command run in each of them would use.
std::vector<std::string> DefaultDirectories(const std::string& root) {
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    if (it->path().filename() != "MOX") continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    char name[96];
    std::snprintf(name, sizeof name, "/tmp/moxctrl-%u.%llx.%llu", static_cast<unsigned>(st.st_uid),
                  static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    found.emplace_back(name);
  }
  return found;
}

// The paths of bound Unix sockets, by inode (/proc/net/unix lines read
// "Num RefCount Protocol Flags Type St Inode Path").
std::map<std::string, std::string> SocketPaths() {
  std::map<std::string, std::string> paths;
  std::istringstream lines(mox::support::ReadFile("/proc/net/unix"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string field, inode, path;
    for (int i = 0; i < 6 && fields >> field; ++i) {
    }
    if (fields >> inode >> path) paths[inode] = path;
  }
  return paths;
}

// The private directories of the notify sockets a process has bound
// (/tmp/moxpeer-XXXXXX/notify): a peer removes its own when it ends, but
// cannot when it is killed.
void AddNotifyDirectories(const std::string& thread,
                          const std::map<std::string, std::string>& sockets,
                          std::set<std::string>& dirs) {
  for (const std::string& fd : Numbers(thread + "/fd")) {
    const std::string target = Link(thread + "/fd/" + fd);
    if (!target.starts_with("socket:[") || !target.ends_with("]")) continue;
    const auto found = sockets.find(target.substr(8, target.size() - 9));
    if (found == sockets.end()) continue;
    const fs::path path = found->second;
    if (path.filename() == "notify" &&
        path.parent_path().filename().string().starts_with("moxpeer-")) {
      dirs.insert(path.parent_path().string());
    }
  }
}

bool TestRuns(int test_pidfd) {
  if (test_pidfd < 0) return false;
  pollfd p{test_pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

// Kills what belongs to the root until nothing is left; waits for each.
// Adds the notify directories of what it killed to `notify_dirs`.
void EndProcesses(const std::string& root, pid_t test, int test_pidfd,
                  std::set<std::string>& notify_dirs) {
  for (;;) {
    std::vector<std::string> dirs = DefaultDirectories(root);
    dirs.push_back(root);
    const bool test_runs = TestRuns(test_pidfd);
    const std::map<std::string, std::string> sockets = SocketPaths();
    std::vector<int> pidfds;
    for (const std::string& number : Numbers("/proc")) {
      const pid_t pid = static_cast<pid_t>(std::stol(number));
      if (pid == ::getpid() || (pid == test && test_runs)) continue;
      const std::string thread = mox::support::LiveThread("/proc/" + number).string();
      if (thread.empty() || !Belongs(thread, root, dirs)) continue;
      const int pidfd = PidfdOpen(pid);
      if (pidfd < 0) continue;  // gone already
      // The same process still (not a new one under a reused pid).
      if (!Belongs(thread, root, dirs)) {
        ::close(pidfd);
        continue;
      }
      AddNotifyDirectories(thread, sockets, notify_dirs);
      PidfdSignal(pidfd, SIGCONT);
      PidfdSignal(pidfd, SIGKILL);
      pidfds.push_back(pidfd);
    }
    if (pidfds.empty()) return;
    for (const int pidfd : pidfds) {
      pollfd p{pidfd, POLLIN, 0};
      while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
      ::close(pidfd);
    }
  }
}

// The inodes the test itself has open: its own locks are not waited for.
std::set<ino_t> OpenedByTest(pid_t test, int test_pidfd) {
  std::set<ino_t> inodes;
  if (!TestRuns(test_pidfd)) return inodes;
  const std::string fds = "/proc/" + std::to_string(test) + "/fd";
  for (const std::string& fd : Numbers(fds)) {
    struct stat st {};
    if (::stat((fds + "/" + fd).c_str(), &st) == 0) inodes.insert(st.st_ino);
  }
  return inodes;
}

// Waits until no other process holds a lock on a regular file under `dirs`.
void AwaitLocksReleased(const std::vector<std::string>& dirs, const std::set<ino_t>& skip) {
  for (const std::string& dir : dirs) {
    std::error_code ec;
    for (fs::recursive_directory_iterator
             it(dir, fs::directory_options::skip_permission_denied, ec),
         end;
         !ec && it != end; it.increment(ec)) {
      const int fd = ::open(it->path().c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      struct stat st {};
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && skip.count(st.st_ino) == 0) {
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        while (::fcntl(fd, F_OFD_SETLKW, &lock) != 0 && errno == EINTR) {
        }
      }
      ::close(fd);
    }
  }
}

// Removes `dir` and everything in it, making directories that the test
// closed to their owner writable first.
bool RemoveTree(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!ec) return true;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    ::chmod(dir.c_str(), 0700);
    for (fs::recursive_directory_iterator
             it(dir, fs::directory_options::skip_permission_denied, ec),
         end;
         !ec && it != end; it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
  }
  ec.clear();
  fs::remove_all(dir, ec);
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s ROOT TEST-PID (descriptors 3 and 4 set)\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1];
  const pid_t test = static_cast<pid_t>(std::atol(argv[2]));
  if (root.size() < 6 || root.front() != '/' || root.back() == '/') return 2;
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  if (::chdir("/") != 0) return 1;
  const int test_pidfd = PidfdOpen(test);

  const pid_t self = ::getpid();
  if (::write(kReportFd, &self, sizeof self) != sizeof self) return 1;

  // The test's word, the end of its pipe, or the end of the test.
  pollfd watched[2] = {
      {kWatchFd,   POLLIN, 0},
      {test_pidfd, POLLIN, 0},
  };
  while (::poll(watched, test_pidfd < 0 ? 1 : 2, -1) < 0 && errno == EINTR) {
  }
  ::alarm(kGiveUpSeconds);

  std::set<std::string> notify_dirs;
  EndProcesses(root, test, test_pidfd, notify_dirs);
  std::vector<std::string> dirs = DefaultDirectories(root);
  dirs.push_back(root);
  AwaitLocksReleased(dirs, OpenedByTest(test, test_pidfd));
  bool removed = true;
  for (const std::string& dir : DefaultDirectories(root)) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) removed = RemoveTree(dir) && removed;
  }
  removed = RemoveTree(root) && removed;
  for (const std::string& dir : notify_dirs) RemoveTree(dir);
  const char result = removed ? 0 : 1;
  if (::write(kReportFd, &result, 1) != 1) return 1;
  return removed ? 0 : 1;
}
