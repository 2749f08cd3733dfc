#include "moxpeer/keeper_posix.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "moxpeer/process_tree_posix.h"

namespace mox::moxpeer {
namespace {

// What `ps` shows for the keeper. Neither its command line nor its name is
// the peer's, so that nothing looking for the peer by name finds (or kills)
// the keeper in its place.
constexpr char kTitle[] = "moxpeer-keeper";

void Report(int fd, KeeperRecord::Kind kind, int value) {
  const KeeperRecord record{kind, value};
  // One write of a few bytes to a pipe is atomic. SIGPIPE is blocked, so a
  // peer that has gone costs an EPIPE, nothing more.
  while (::write(fd, &record, sizeof record) < 0 && errno == EINTR) {
  }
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

// Closes every descriptor from 3 up but those in `keep` (-1: none).
void CloseAllBut(std::array<int, 6> keep) {
  std::sort(keep.begin(), keep.end());
  int next = 3;
  for (const int fd : keep) {
    if (fd < next) continue;
    CloseRange(next, fd - 1);
    next = fd + 1;
  }
  CloseRange(next, ~0U >> 1);
}

[[noreturn]] void Fail(int report) {
  const int error = errno;
  while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// A close-on-exec copy of `fd` at the lowest free number from 3 that is not
// `target`, or -1. A copy made at `target` stays there, to be replaced when
// the target is placed.
int MoveAside(int fd, int target) {
  for (;;) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy != target || copy < 0) return copy;
  }
}

// In the program's process, from the keeper's fork up to exec. `report` is
// the close-on-exec pipe on which an errno tells the keeper that the exec
// failed.
[[noreturn]] void BecomeProgram(const ExecPlan& plan, pid_t keeper, int report) {
  // Killed if the keeper goes (it is killed outright, say); if it already
  // has, the request came too late to be honoured, so end here.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != keeper) ::_exit(127);
  if (::setpgid(0, 0) != 0) Fail(report);

  // First move every source, and the report, aside: to numbers that are no
  // target, so that placing one cannot overwrite another that is still to
  // be placed. The lowest free numbers, not the ones above the highest
  // target: `ready = fd:N` may name the last number the open-files limit
  // allows.
  std::array<int, 4> moved{-1, -1, -1, -1};
  for (std::size_t i = 0; i < moved.size(); ++i) {
    if (plan.sources[i] < 0) continue;
    moved[i] = MoveAside(plan.sources[i], plan.targets[3]);
    if (moved[i] < 0) Fail(report);
  }
  const int moved_report = MoveAside(report, plan.targets[3]);
  if (moved_report < 0) Fail(report);
  report = moved_report;
  for (std::size_t i = 0; i < moved.size(); ++i) {
    if (moved[i] >= 0 && ::dup2(moved[i], plan.targets[i]) < 0) Fail(report);
  }
  // Nothing else of the peer's: a descriptor of its named objects left open
  // in the program would keep the peer "running" after it has gone.
  CloseAllBut({0, 1, 2, plan.targets[3], report, -1});

  // Default dispositions, then nothing blocked: the peer blocks its stop
  // signals and the keeper blocks everything, and a mask survives exec.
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

// Parses a decimal number at `text`, moving past it.
unsigned long ParseNumber(const char*& text, const char* end) {
  unsigned long value = 0;
  for (; text < end && *text >= '0' && *text <= '9'; ++text) value = value * 10 + (*text - '0');
  return value;
}

// Replaces the command line that the keeper shares with the peer (it is a
// fork of it) by kTitle, in place, and its name. The arguments lie between
// fields 48 and 49 of /proc/self/stat.
void Retitle() {
  ::prctl(PR_SET_NAME, kTitle);
  const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char text[4096];
  ssize_t n;
  while ((n = ::read(fd, text, sizeof text)) < 0 && errno == EINTR) {
  }
  ::close(fd);
  if (n <= 0) return;
  const char* end = text + n;
  // The name, field 2, is in parentheses and may hold anything: count the
  // fields from the last ')'.
  const char* p = end;
  while (p > text && p[-1] != ')') --p;
  if (p == text) return;
  unsigned long arg_start = 0, arg_end = 0;
  for (int field = 2; p < end && field < 49;) {
    if (*p == ' ') {
      ++field;
      ++p;
      if (field == 48) arg_start = ParseNumber(p, end);
      if (field == 49) arg_end = ParseNumber(p, end);
    } else {
      ++p;
    }
  }
  if (arg_start == 0 || arg_end <= arg_start) return;
  char* args = reinterpret_cast<char*>(arg_start);
  const std::size_t room = arg_end - arg_start;
  const std::size_t length = std::min(sizeof kTitle - 1, room - 1);
  std::memcpy(args, kTitle, length);
  args[length] = '\0';
  // Blanks after the title's end, not NULs: when the last byte is not a
  // NUL, the kernel shows the arguments only up to the first one, so the
  // keeper's command line is the title alone rather than the title and a
  // row of empty arguments.
  std::memset(args + length + 1, ' ', room - length - 1);
}

struct Program {
  pid_t pid = -1;
  bool reaped = false;
  int status = 0;

  void Reaped(pid_t who, int wait_status) {
    if (who != pid) return;
    reaped = true;
    status = wait_status;
  }
};

// Kills everything below the keeper and reaps it, in rounds: one walk of
// the tree kills every process in it (SIGKILL cancels a fork under way, so
// a killed process adds no child the walk misses), then everything that
// has ended is reaped before the tree is walked again. Each of the
// keeper's own children killed in a round ends and is reaped by the
// keeper, so the round waits for as many ends as it killed children of
// its own; what ends meanwhile below them moves up to the keeper (its
// subreaper) and is reaped in the same round. A round costs a walk of
// what is left, and each kills whatever appeared since the last, so the
// sweep's work grows with the number of processes, not with its square.
void Sweep(Program& program) {
  const pid_t self = ::getpid();
  for (;;) {
    bool listed = false;
    const TreeSignalled killed = SignalTree(self, SIGKILL, listed);
    if (!listed) {
      // No list of children: only the program's group can be reached.
      if (!program.reaped && ::kill(-program.pid, SIGKILL) != 0) ::kill(program.pid, SIGKILL);
      int status;
      pid_t who;
      while (!program.reaped) {
        who = ::waitpid(program.pid, &status, 0);
        if (who == program.pid) program.Reaped(who, status);
        if (who < 0 && errno != EINTR) break;
      }
      while ((who = ::waitpid(-1, &status, WNOHANG)) > 0) {
      }
      return;
    }
    // Blocks for as many ends as children were killed (at least one, so
    // that a child on its way out is waited for rather than walked over
    // and over), then takes whatever else has ended.
    int awaited = killed.children > 0 ? killed.children : 1;
    for (;;) {
      int status;
      const pid_t who = ::waitpid(-1, &status, awaited > 0 ? 0 : WNOHANG);
      if (who > 0) {
        program.Reaped(who, status);
        --awaited;
      } else if (who == 0) {
        break;
      } else if (errno != EINTR) {
        return;  // ECHILD: nothing is left
      }
    }
  }
}

// Sends SIGTERM to the program's whole tree, continuing whatever is
// stopped, so that each process gets the grace, not only those of the
// program's process group. Each gets it once: a second SIGTERM means
// "now" to some programs.
void AskTree(const Program& program) {
  bool listed = false;
  (void)SignalTree(::getpid(), SIGTERM, listed);
  if (listed || program.reaped) return;
  // No list of children: the program's process group, as far as it goes.
  // The program is not reaped yet, so its pid is still its group's.
  if (::kill(-program.pid, SIGTERM) != 0) ::kill(program.pid, SIGTERM);
  ::kill(-program.pid, SIGCONT);
}

}  // namespace

void RunKeeper(const ExecPlan& plan) {
  // Signals only through sigwaitinfo below; none of them may end the keeper
  // before it has swept (SIGPIPE from a peer that is gone included).
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  // The death signal is tied to the peer's thread that forked the keeper:
  // its main thread. If the peer is already gone, nothing runs.
  if (::prctl(PR_SET_PDEATHSIG, kKeeperSweepSignal) != 0 || ::getppid() != plan.peer) {
    ::_exit(1);
  }
  // Nothing of the peer's but what the program gets and the report pipe:
  // the peer's mutex, above all, is held by the peer alone, so that its
  // death frees it even when the keeper cannot run (stopped, say). A keeper
  // that held it too would keep a killed peer "running" for as long as it
  // is stopped.
  CloseAllBut(
      {plan.report, plan.sources[0], plan.sources[1], plan.sources[2], plan.sources[3], -1});
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    Report(plan.report, KeeperRecord::kFailed, errno);
    ::_exit(1);
  }
  // A child's end must be reported to the keeper, not discarded.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &default_action, nullptr);
  Retitle();

  int exec_report[2];
  if (::pipe2(exec_report, O_CLOEXEC) != 0) {
    Report(plan.report, KeeperRecord::kFailed, errno);
    ::_exit(1);
  }
  const pid_t keeper = ::getpid();
  Program program;
  program.pid = ::fork();
  if (program.pid == 0) BecomeProgram(plan, keeper, exec_report[1]);
  const int fork_error = errno;
  ::close(exec_report[1]);
  // The program has its copies; the readiness pipe must be left to it
  // alone, so that its end is seen when the program closes it.
  for (const int fd : plan.sources) {
    if (fd >= 0) ::close(fd);
  }
  if (program.pid < 0) {
    Report(plan.report, KeeperRecord::kFailed, fork_error);
    ::_exit(1);
  }
  // Also done by the program; whichever comes first makes the group exist
  // before anyone signals it.
  ::setpgid(program.pid, program.pid);

  // The exec closed the program's end: an errno read here means it failed.
  int exec_error = 0;
  ssize_t n;
  while ((n = ::read(exec_report[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
  }
  ::close(exec_report[0]);
  if (n > 0) {
    while (::waitpid(program.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    Report(plan.report, KeeperRecord::kFailed, exec_error);
    ::_exit(1);
  }
  Report(plan.report, KeeperRecord::kStarted, program.pid);

  // Until the program ends or the sweep is called for. Signals wait while
  // they are blocked, so one that comes between the reaping and the wait is
  // not lost. Once a stop has been asked for, the grace belongs to the whole
  // tree: the program's end (a wrapper shell dying of its SIGTERM while the
  // server under it saves its data) does not end it; only the tree's end
  // does, or the peer calling for the sweep.
  sigset_t wake;
  sigemptyset(&wake);
  sigaddset(&wake, SIGCHLD);
  sigaddset(&wake, kKeeperAskSignal);
  sigaddset(&wake, kKeeperSweepSignal);
  bool stopping = false;
  for (;;) {
    int status;
    pid_t who;
    while ((who = ::waitpid(-1, &status, WNOHANG)) > 0) program.Reaped(who, status);
    if (who < 0 && errno == ECHILD) break;  // the whole tree has ended
    if (program.reaped && !stopping) break;
    const int sig = ::sigwaitinfo(&wake, nullptr);
    if (sig == kKeeperSweepSignal) break;
    if (sig == kKeeperAskSignal && !stopping) {
      stopping = true;
      AskTree(program);
    }
  }
  Sweep(program);
  // Nothing of the program is left to send to its notify socket. The peer
  // removes the socket when it ends, but a peer killed outright cannot (its
  // death signal brought the keeper here), so the keeper removes it now.
  if (!plan.notify_path.empty()) ::unlink(plan.notify_path.c_str());
  if (!plan.notify_dir.empty()) ::rmdir(plan.notify_dir.c_str());
  Report(plan.report, KeeperRecord::kEnded, program.reaped ? program.status : 0);
  ::_exit(0);
}

}  // namespace mox::moxpeer
