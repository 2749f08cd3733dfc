/*
 * Runs programs as child processes and finds processes again through /proc. A caller builds an
 * environment with EnvironmentWith, starts the program with SpawnRedirected so that its output
 * goes to files, then calls Collect. Collect waits through AwaitEnd, reaps the child through Reap
 * and reads those files back. ProcessesWith scans /proc for the processes that carry a given
 * environment entry, and KillAll kills them and reaps this process's ended children. No state is
 * shared between calls apart from the process's own environment.
 */
#include "process_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <string_view>
#include <thread>

// EnvironmentWith copies every entry of this process's environment through this.
extern char** environ;

namespace mox::support {
namespace {

// The pointers point into `strings`, so those strings must stay alive and unchanged while they are
// used; the trailing nullptr ends the list as argv and envp require.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// The part before the first '=': "A=b" gives "A", and an entry without '=' is taken whole as its
// name.
std::string_view NameOf(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

}  // namespace

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  try {
    return {std::istreambuf_iterator<char>(in), {}};
  } catch (const std::ios_base::failure&) {
    // A read error, which libstdc++ throws: a /proc file of a process that
    // ended while it was read (ESRCH). Nothing to read then.
    return {};
  }
}

void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

bool FillFifo(const fs::path& fifo) {
  const int filler = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (filler < 0) return false;
  const std::string block(4096, 'x');
  // With O_NONBLOCK a write to a full pipe fails with EAGAIN instead of blocking, which ends the
  // loop.
  while (::write(filler, block.data(), block.size()) > 0) {
  }
  const bool full = errno == EAGAIN;
  ::close(filler);
  return full;
}

// A trailing NUL adds no empty part: "a\0b\0" gives {"a", "b"}, while "a\0\0b" gives {"a", "",
// "b"}.
std::vector<std::string> SplitNuls(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\0', start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return parts;
}

std::string BaseName(const std::string& path) {
  return fs::path(path).filename().string();
}

std::string StatusLine(const std::string& letters) {
  if (letters.size() != 4) return "(four status letters, not '" + letters + "')";
  // "ABCD" gives "statusLinks='A';statusRechts='B';statusInfComm='C';statusInfProc='D';".
  return "statusLinks='" + letters.substr(0, 1) + "';statusRechts='" + letters.substr(1, 1) +
         "';statusInfComm='" + letters.substr(2, 1) + "';statusInfProc='" + letters.substr(3, 1) +
         "';";
}

bool Ended(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The state letter sits two characters after the last ')'. It is searched from the right because
  // the command name may itself hold ')'. An empty or short read means the process is gone.
  const auto paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z';
}

bool AwaitEnd(pid_t pid, milliseconds within) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // Without pidfd_open, Ended is polled every 5 ms until `within` has passed.
  if (fd < 0 && errno == ENOSYS) {  // a kernel before 5.3
    for (auto end = Clock::now() + within; !Ended(pid);
         std::this_thread::sleep_for(milliseconds(5))) {
      if (Clock::now() > end) return false;
    }
    return true;
  }
  // ESRCH means there is no such process any more, which counts as ended.
  if (fd < 0) return errno == ESRCH;
  // A pidfd becomes readable once its process has ended, so poll returns 1 then and 0 at the
  // time-out.
  pollfd p{fd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, static_cast<int>(within.count()));
  } while (ready < 0 && errno == EINTR);
  ::close(fd);
  return ready == 1;
}

bool WaitUntil(const std::function<bool()>& condition, milliseconds within) {
  const auto deadline = Clock::now() + within;
  for (;;) {
    // The condition is checked at least once, even when `within` is zero.
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
}

int Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // Exit 3 gives 3, and a death by SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& set,
                                         const std::vector<std::string>& unset) {
  // The views point into `unset` and `set`, which outlive `names`. With set {"A=1"} and an
  // environment of A=0 and B=2, the result is {"A=1", "B=2"}.
  std::vector<std::string_view> names(unset.begin(), unset.end());
  for (const std::string& entry : set) names.push_back(NameOf(entry));
  std::vector<std::string> env = set;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::find(names.begin(), names.end(), NameOf(*e)) == names.end()) env.emplace_back(*e);
  }
  return env;
}

pid_t SpawnRedirected(const std::vector<std::string>& args, const fs::path& cwd,
                      const std::vector<std::string>& env, const fs::path& out,
                      const fs::path& err) {
  // The copies are there because Pointers needs strings it can hand out as non-const char*.
  std::vector<std::string> arg_strings = args;
  std::vector<std::string> env_strings = env;
  const std::vector<char*> argv = Pointers(arg_strings);
  const std::vector<char*> envp = Pointers(env_strings);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  // argv[0] is used as the program's path; posix_spawn does not search PATH.
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

Outcome Collect(pid_t pid, Clock::time_point started, const fs::path& out, const fs::path& err,
                std::optional<milliseconds> limit) {
  Outcome o;
  // A failed spawn gives the default Outcome with exit_code -1.
  if (pid < 0) return o;
  if (limit && !AwaitEnd(pid, *limit)) {
    o.hung = true;
    ::kill(pid, SIGKILL);
  }
  // Without a limit this blocks until the child ends. A killed hung child reaps as 137.
  o.exit_code = Reap(pid);
  o.took = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
  o.out = ReadFile(out);
  o.err = ReadFile(err);
  return o;
}

fs::path LiveThread(const fs::path& process) {
  std::error_code ec;
  for (const auto& thread : fs::directory_iterator(process / "task", ec)) {
    const std::string stat = ReadFile(thread.path() / "stat");
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size()) continue;
    const char state = stat[paren + 2];
    // 'Z' is a zombie and 'X' is a dead task; any other state is a live thread.
    if (state != 'Z' && state != 'X') return thread.path();
  }
  return {};
}

namespace {

// The whole of a small /proc file, read with plain system calls: a scan
// reads one per process, and on a loaded machine each costs.
std::string ReadProcFile(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[8192];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// True when the NUL-separated list holds `entry` whole.
bool HasEntry(const std::string& nuls, const std::string& entry) {
  // With the list "A=10\0B=2", the entry "A=1" matches at 0, but a '0' follows it, so the search
  // goes on.
  for (std::size_t at = nuls.find(entry); at != std::string::npos; at = nuls.find(entry, at + 1)) {
    const std::size_t end = at + entry.size();
    if ((at == 0 || nuls[at - 1] == '\0') && (end == nuls.size() || nuls[end] == '\0')) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::vector<Process> ProcessesWith(const std::string& env_entry) {
  std::vector<Process> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only the all-digit entries of /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (pid == ::getpid()) continue;
    // Most processes are told apart by their main thread's environment
    // alone. A process counts until its last thread has ended: one whose
    // main thread has exited while another still runs keeps its
    // descriptors, and so its locks, and by then only that other thread
    // shows the environment (the main thread's reads empty).
    const std::string leader_env = ReadProcFile(entry.path() / "environ");
    // A readable environment without the entry is skipped before any thread is read.
    if (!leader_env.empty() && !HasEntry(leader_env, env_entry)) continue;
    const fs::path task = LiveThread(entry.path());
    if (task.empty()) continue;
    if (leader_env.empty() && !HasEntry(ReadProcFile(task / "environ"), env_entry)) continue;
    const std::string stat = ReadFile(entry.path() / "stat");
    const auto paren = stat.rfind(')');
    // After ") S " comes the parent pid: paren + 2 is the state and paren + 4 is where the
    // parent's number begins.
    if (paren == std::string::npos || paren + 4 >= stat.size()) continue;
    Process p;
    p.pid = pid;
    p.parent = std::stoi(stat.substr(paren + 4));
    // A link that cannot be read leaves exe or cwd empty.
    std::error_code link_error;
    p.exe = fs::read_symlink(task / "exe", link_error).string();
    p.cwd = fs::read_symlink(task / "cwd", link_error);
    p.argv = SplitNuls(ReadFile(task / "cmdline"));
    found.push_back(std::move(p));
  }
  return found;
}

void KillAll(const std::vector<Process>& processes) {
  for (const Process& p : processes) {
    ::kill(p.pid, SIGKILL);
    AwaitEnd(p.pid, milliseconds(2000));
  }
  // WNOHANG reaps every ended child of this process, listed or not, without blocking.
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

}  // namespace mox::support
