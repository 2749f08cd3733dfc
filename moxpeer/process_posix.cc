// The program a peer runs, on Linux. It is started with fork and exec rather
// than posix_spawn because only a child can ask to be killed when its parent
// goes (PR_SET_PDEATHSIG), and that is what keeps a program from outliving a
// peer that was killed outright: nobody else would ever stop it.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "moxpeer/fd_posix.h"
#include "moxpeer/process.h"
#include "moxpeer/readiness_posix.h"
#include "platform/command_line.h"

extern char** environ;

namespace mox::moxpeer {

const bool kRelaysReadiness = true;

std::string OwnBaseName(const char* argv0) {
  if (argv0 == nullptr) return {};
  const std::string_view path(argv0);
  // A launch may hand over the installation's Windows-style path as it is.
  const auto slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The watcher thread learns of the end with waitid(WNOWAIT), marks it under
// the lock, and only then reaps. Stop signals only while the end is not
// marked, so a signal can never reach a process that has taken over the
// reaped pid. While the program is an unreaped zombie its pid stays taken,
// so the group id is still the program's when a stop sweeps it.
struct ChildProcess::State {
  pid_t pid = -1;
  std::function<void()> on_exit;
  std::unique_ptr<ReadinessChannel> readiness;
  std::mutex mutex;
  std::condition_variable ended_changed;
  bool ended = false;
  bool stopping = false;
  std::thread watcher;

  void Watch() {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    {
      std::lock_guard lock(mutex);
      ended = true;
      // A stopped program's helpers go with it.
      if (stopping) ::kill(-pid, SIGKILL);
    }
    ended_changed.notify_all();
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    on_exit();
  }

  // The program leads its own process group, so helpers it started are
  // stopped with it.
  void Signal(int sig) const {
    if (::kill(-pid, sig) != 0) ::kill(pid, sig);
  }
};

namespace {

// Everything the child needs, made before the fork: between fork and exec
// the child of a threaded process may only make async-signal-safe calls, so
// it allocates nothing and looks nothing up.
struct ExecPlan {
  std::string path;  // the program's file
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::vector<char*> argv;
  std::vector<char*> envp;
  pid_t peer = -1;
  // Descriptors to place in the program, by number: 0, 1, 2 and the
  // readiness descriptor (source -1: none).
  std::array<int, 4> sources{-1, -1, -1, -1};
  std::array<int, 4> targets{0, 1, 2, -1};
  int report = -1;  // close-on-exec pipe to the peer: an errno if exec fails
};

// The first regular, executable file called `name` in PATH, like execvp
// but before the fork. 0 or an errno.
int FindProgram(const std::string& name, std::string& path) {
  if (name.find('/') != std::string::npos) {
    path = name;
    return 0;
  }
  const char* search = std::getenv("PATH");
  std::string_view dirs = search != nullptr ? search : "/bin:/usr/bin";
  int error = ENOENT;
  for (;;) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    const std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) {
        path = candidate;
        return 0;
      }
      error = EACCES;
    }
    if (colon == std::string_view::npos) return error;
    dirs.remove_prefix(colon + 1);
  }
}

// Appends, creating the file with mode 0640 (whatever the umask) when it is
// missing. O_APPEND puts every write at the end as it is then, so the file
// can be truncated under the program (copy-and-truncate rotation).
int OpenOutput(const std::string& file) {
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = ::open(file.c_str(), kFlags | O_CREAT | O_EXCL, 0640);
    if (fd >= 0) {
      ::fchmod(fd, 0640);
    } else if (errno == EEXIST) {
      fd = ::open(file.c_str(), kFlags);
      if (fd < 0 && errno == ENOENT) continue;  // removed in between
    }
    // Non-blocking only to open a FIFO without waiting for a reader.
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
  }
  return -1;
}

// Closes every descriptor from `low` through `high`.
void CloseRange(int low, int high) {
  if (low > high) return;
  if (::close_range(static_cast<unsigned>(low), static_cast<unsigned>(high), 0) == 0) return;
  // Before Linux 5.9: one by one, up to the limit.
  rlimit limit{};
  const int top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                      ? static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20))
                      : 1 << 16;
  for (int fd = low; fd <= high && fd < top; ++fd) ::close(fd);
}

[[noreturn]] void Fail(int report) {
  const int error = errno;
  while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// In the child, up to exec. Async-signal-safe calls only.
[[noreturn]] void BecomeProgram(const ExecPlan& plan) {
  // Killed when the peer's thread that forked this child ends, which is the
  // peer's main thread; if the peer is already gone, the request came too
  // late to be honoured, so end here.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != plan.peer) ::_exit(127);
  if (::setpgid(0, 0) != 0) Fail(plan.report);

  // First move every source above all the targets, so that placing one
  // cannot overwrite another that is still to be placed.
  int floor = 3;
  for (const int target : plan.targets) floor = std::max(floor, target + 1);
  std::array<int, 4> moved{-1, -1, -1, -1};
  for (std::size_t i = 0; i < moved.size(); ++i) {
    if (plan.sources[i] < 0) continue;
    moved[i] = ::fcntl(plan.sources[i], F_DUPFD_CLOEXEC, floor);
    if (moved[i] < 0) Fail(plan.report);
  }
  const int report = ::fcntl(plan.report, F_DUPFD_CLOEXEC, floor);
  if (report < 0) Fail(plan.report);
  for (std::size_t i = 0; i < moved.size(); ++i) {
    if (moved[i] >= 0 && ::dup2(moved[i], plan.targets[i]) < 0) Fail(report);
  }
  // Nothing else of the peer's: a descriptor of its named objects left open
  // in the program would keep the peer "running" after it has gone.
  std::array<int, 6> keep{0, 1, 2, plan.targets[3], report, -1};
  std::sort(keep.begin(), keep.end());
  int next = 3;
  for (const int fd : keep) {
    if (fd < next) continue;
    CloseRange(next, fd - 1);
    next = fd + 1;
  }
  CloseRange(next, ~0U >> 1);

  // Default dispositions, then nothing blocked: the peer blocks its stop
  // signals, and a mask survives exec.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &default_action, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  ::execve(plan.path.c_str(), plan.argv.data(), plan.envp.data());
  Fail(report);
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::Start(const WorkPlan& work, ChildEvents events,
                                                  std::string& error) {
  ExecPlan plan;
  plan.args = SplitCommandLine(work.command);
  if (plan.args.empty()) {
    error = "empty command";
    return nullptr;
  }
  const std::string& name = plan.args.front();
  if (const int e = FindProgram(name, plan.path); e != 0) {
    error = "cannot run '" + name + "': " + std::strerror(e);
    return nullptr;
  }

  UniqueFd null_device(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_device) {
    error = std::string("cannot open /dev/null: ") + std::strerror(errno);
    return nullptr;
  }
  UniqueFd output;
  if (!work.output.empty()) {
    output.Reset(OpenOutput(work.output));
    if (!output) {
      error = "cannot open output '" + work.output + "': " + std::strerror(errno);
      return nullptr;
    }
  }
  std::unique_ptr<ReadinessChannel> readiness = ReadinessChannel::For(work, error);
  if (work.ready != ReadyBy::started && !readiness) return nullptr;

  // The peer's environment, with NOTIFY_SOCKET for the program alone.
  const std::string notify = readiness ? readiness->environment_entry() : std::string();
  for (char** e = environ; *e != nullptr; ++e) {
    if (notify.empty() || std::strncmp(*e, "NOTIFY_SOCKET=", 14) != 0) plan.env.emplace_back(*e);
  }
  if (!notify.empty()) plan.env.push_back(notify);
  plan.argv = Pointers(plan.args);
  plan.envp = Pointers(plan.env);

  const int out = output ? output.get() : null_device.get();
  plan.sources = {null_device.get(), out, out, readiness ? readiness->program_end() : -1};
  plan.targets[3] = readiness ? readiness->program_fd() : -1;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return nullptr;
  }
  UniqueFd report_read(report[0]);
  UniqueFd report_write(report[1]);
  plan.report = report[1];
  plan.peer = ::getpid();

  const pid_t pid = ::fork();
  if (pid == 0) BecomeProgram(plan);
  report_write.Reset();
  if (pid < 0) {
    error = "cannot run '" + name + "': " + std::strerror(errno);
    return nullptr;
  }
  // Also done by the child; whichever comes first makes the group exist
  // before anyone signals it.
  ::setpgid(pid, pid);

  // The exec closed the child's end: an errno read here means it failed.
  int child_error = 0;
  ssize_t n;
  while ((n = ::read(report_read.get(), &child_error, sizeof child_error)) < 0 && errno == EINTR) {
  }
  if (n > 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    error = "cannot run '" + name + "': " + std::strerror(child_error);
    return nullptr;
  }

  auto state = std::make_unique<State>();
  state->pid = pid;
  state->on_exit = std::move(events.ended);
  if (readiness) readiness->Relay(pid, std::move(events.ready));
  state->readiness = std::move(readiness);
  state->watcher = std::thread(&State::Watch, state.get());
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(state)));
}

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}

ChildProcess::~ChildProcess() {
  Stop(kChildStopGrace);
  state_->watcher.join();
  state_->readiness.reset();
}

void ChildProcess::Stop(std::chrono::milliseconds grace) {
  std::unique_lock lock(state_->mutex);
  if (state_->ended) return;
  state_->stopping = true;
  state_->Signal(SIGTERM);
  if (!state_->ended_changed.wait_for(lock, grace, [this] { return state_->ended; })) {
    state_->Signal(SIGKILL);
    state_->ended_changed.wait(lock, [this] { return state_->ended; });
  }
}

}  // namespace mox::moxpeer
