// The program a peer runs, on Linux. The peer forks a keeper (keeper_posix.h)
// and the keeper forks and execs the program: fork rather than posix_spawn,
// because only a child can ask to be killed when its parent goes
// (PR_SET_PDEATHSIG), and that is what keeps the keeper, and through it the
// program and everything it started, from outliving a peer that was killed
// outright: nobody else would ever stop them.
#include <fcntl.h>
#include <signal.h>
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
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "moxpeer/fd_posix.h"
#include "moxpeer/keeper_posix.h"
#include "moxpeer/output_file_posix.h"
#include "moxpeer/process.h"
#include "moxpeer/process_tree_posix.h"
#include "moxpeer/readiness_posix.h"
#include "platform/command_line.h"

extern char** environ;

namespace mox::moxpeer {

const bool kRelaysReadiness = true;

namespace {

// How long a keeper told to sweep may take before the peer does it itself:
// far more than killing and reaping a tree takes even on a loaded machine,
// and with the grace well within the controller's wait for a stop.
constexpr std::chrono::milliseconds kKeeperSweepBound{5000};

}  // namespace

std::string OwnBaseName(const char* argv0) {
  if (argv0 == nullptr) return {};
  const std::string_view path(argv0);
  // A launch may hand over the installation's Windows-style path as it is.
  const auto slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The watcher thread learns of the keeper's end with waitid(WNOWAIT), marks
// it under the lock, and only then reaps. Signals go to the keeper only
// while its end is not marked, so a signal can never reach a process that
// has taken over the reaped pid. The keeper ends last, after the program and
// everything it started.
struct ChildProcess::State {
  pid_t keeper = -1;
  pid_t program = -1;
  UniqueFd report;  // the keeper's records; the last one is how the program ended
  std::function<void()> on_exit;
  std::unique_ptr<ReadinessChannel> readiness;
  std::mutex mutex;
  std::condition_variable ended_changed;
  bool ended = false;
  std::optional<ChildExit> exit;
  std::thread watcher;

  void Watch() {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(keeper), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    // The keeper has written all it ever will, and nothing else holds the
    // pipe's writing end: this reads to its end without waiting.
    std::optional<ChildExit> how;
    KeeperRecord record;
    while (ReadRecord(report.get(), record)) {
      if (record.kind != KeeperRecord::kEnded) continue;
      const int status = record.value;
      how = WIFSIGNALED(status) ? ChildExit{.signalled = true, .value = WTERMSIG(status)}
                                : ChildExit{.signalled = false, .value = WEXITSTATUS(status)};
    }
    {
      std::lock_guard lock(mutex);
      ended = true;
      exit = how;
    }
    ended_changed.notify_all();
    while (::waitpid(keeper, nullptr, 0) < 0 && errno == EINTR) {
    }
    on_exit();
  }

  // The keeper passes a request on to the program's tree, or sweeps
  // everything below it. Continued too: a stopped keeper (by the program,
  // an operator who paused the peer's process group, a debugger that went)
  // would leave the request pending.
  void Signal(int sig) const {
    ::kill(keeper, sig);
    ::kill(keeper, SIGCONT);
  }

  // For a keeper that does not end once told to sweep: kills its tree, and
  // then the keeper. Before the keeper, whose death would leave its
  // children to init, out of reach. Two walks: a child listed in the middle
  // of the first may have been passed over.
  void EndKeeper() const {
    for (int walk = 0; walk < 2; ++walk) {
      bool listed = false;
      (void)SignalTree(keeper, SIGKILL, listed);
    }
    ::kill(keeper, SIGKILL);
  }

  // One whole record; false at the end of the pipe.
  static bool ReadRecord(int fd, KeeperRecord& record) {
    ssize_t n;
    while ((n = ::read(fd, &record, sizeof record)) < 0 && errno == EINTR) {
    }
    return n == static_cast<ssize_t>(sizeof record);
  }
};

namespace {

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

// Appends as `>>` does, a missing file created with mode 0640; shared with
// the peer's own lines about the program (output_file_posix.h).
int OpenOutput(const std::string& file) {
  return OpenOutputFile(file, OutputWrites::blocking);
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

  // The peer's environment, with NOTIFY_SOCKET for the program alone; an
  // inherited one would have the program notify some outer supervisor.
  const std::string notify = readiness ? readiness->environment_entry() : std::string();
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "NOTIFY_SOCKET=", 14) != 0) plan.env.emplace_back(*e);
  }
  if (!notify.empty()) plan.env.push_back(notify);
  plan.argv = Pointers(plan.args);
  plan.envp = Pointers(plan.env);

  const int out = output ? output.get() : null_device.get();
  plan.sources = {null_device.get(), out, out, readiness ? readiness->program_end() : -1};
  plan.targets[3] = readiness ? readiness->program_fd() : -1;
  if (readiness) {
    plan.notify_path = readiness->socket_path();
    plan.notify_dir = readiness->socket_dir();
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return nullptr;
  }
  UniqueFd report_read(report[0]);
  UniqueFd report_write(report[1]);
  plan.report = report[1];
  plan.peer = ::getpid();

  const pid_t keeper = ::fork();
  if (keeper == 0) RunKeeper(plan);
  report_write.Reset();
  if (keeper < 0) {
    error = "cannot run '" + name + "': " + std::strerror(errno);
    return nullptr;
  }

  // The keeper's first record says whether the program runs.
  KeeperRecord first;
  if (!State::ReadRecord(report_read.get(), first) || first.kind != KeeperRecord::kStarted) {
    while (::waitpid(keeper, nullptr, 0) < 0 && errno == EINTR) {
    }
    const int why = first.kind == KeeperRecord::kFailed ? first.value : ECHILD;
    error = "cannot run '" + name + "': " + std::strerror(why);
    return nullptr;
  }
  const pid_t program = first.value;

  auto state = std::make_unique<State>();
  state->keeper = keeper;
  state->program = program;
  state->report = std::move(report_read);
  state->on_exit = std::move(events.ended);
  if (readiness) readiness->Relay(program, std::move(events.ready));
  state->readiness = std::move(readiness);
  state->watcher = std::thread(&State::Watch, state.get());
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(state)));
}

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}

ChildProcess::~ChildProcess() {
  (void)Stop(kChildStopGrace);
  state_->watcher.join();
  state_->readiness.reset();
}

std::optional<ChildExit> ChildProcess::Exit() const {
  std::lock_guard lock(state_->mutex);
  return state_->exit;
}

std::int64_t ChildProcess::Pid() const {
  return state_->program;
}

std::int64_t OwnProcessId() {
  return ::getpid();
}

std::optional<std::string> ChildProcess::Stop(std::chrono::milliseconds grace) {
  std::unique_lock lock(state_->mutex);
  const auto ended = [this] { return state_->ended; };
  if (state_->ended) return std::nullopt;
  state_->Signal(kKeeperAskSignal);
  if (state_->ended_changed.wait_for(lock, grace, ended)) return std::nullopt;
  state_->Signal(kKeeperSweepSignal);
  if (state_->ended_changed.wait_for(lock, kKeeperSweepBound, ended)) return std::nullopt;
  // The keeper cannot run (traced, stopped where SIGCONT does not reach) or
  // cannot finish: the peer does the keeper's work. Signals reach it still,
  // as it is not reaped before its end is marked under this lock.
  state_->EndKeeper();
  state_->ended_changed.wait(lock, ended);
  return "its keeper (pid " + std::to_string(state_->keeper) + ") did not end within " +
         std::to_string(kKeeperSweepBound.count() / 1000) +
         " s of being told to kill the program's processes: the peer killed them, and the "
         "keeper";
}

}  // namespace mox::moxpeer
