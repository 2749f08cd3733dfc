// moxpeer keeps its promises when things around it go wrong: a stop gives
// the grace to every process of the program's tree however the program is
// wrapped; a keeper that cannot run (stopped, traced) neither hangs a stop
// nor keeps a killed peer's group "running"; a log that does not take lines
// (a FIFO nobody reads, a syslog daemon that does not accept) never holds
// the peer up; `ready = fd:N` works up to the open-files limit.
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "installation.h"
#include "process_support.h"

namespace mox::e2e {
namespace {

using support::AwaitEnd;
using support::ReadFile;
using support::WaitUntil;
using support::WriteFile;

// Far above what killing and reaping a few processes takes on a loaded
// machine; only a process really left behind waits it out.
constexpr milliseconds kGone{10000};
// The controller's wait for a stop: a stop that ends within it was answered.
constexpr milliseconds kStopWait{30000};

// The state letter of a process in /proc/PID/stat; '?' once it has gone.
char StateOf(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const auto paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

// A non-blocking write of `text` to the FIFO at `path`, which succeeds only
// while a reader has it open.
bool WriteToReader(const fs::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

class KeeperStress : public Installation {
 protected:
  std::string Marker() const { return "MOX_KEEPER_STRESS=" + objects_.string(); }

  // Every process of the program, wherever it went.
  std::vector<Process> Tree() const { return support::ProcessesWith(Marker()); }

  // KARN's keeper: the child of `karn` that has retitled itself.
  Process KeeperOf(const Process& karn) const {
    for (Process& p : Processes()) {
      if (p.parent == karn.pid && !p.argv.empty() && p.argv[0].rfind("moxpeer-keeper", 0) == 0) {
        return p;
      }
    }
    return {};
  }

  // Writes KARN.INI with `command`, whose `%` stands for the marker.
  void SetKarnCommand(std::string command, const std::string& more = "") const {
    command.replace(command.find('%'), 1, Marker());
    WriteFile(KarnDir() / "KARN.INI", "[KARN]\ncommand = " + command + "\n" + more);
  }

  // Starts moxctrl without waiting for it; Finish collects it.
  struct Pending {
    pid_t pid = -1;
    Clock::time_point started;
    fs::path out, err;
  };
  Pending CtlInBackground(const std::string& argument, const std::string& name) const {
    Pending p{-1, Clock::now(), io_ / (name + ".out"), io_ / (name + ".err")};
    p.pid = Launch({MOXCTRL_PATH, argument}, install_, p.out, p.err, objects_);
    return p;
  }
  static Outcome Finish(const Pending& p) {
    return support::Collect(p.pid, p.started, p.out, p.err, kStopWait + kPrompt);
  }

  // Every process in `running` ends, and nothing of the program is left.
  void ExpectAllGone(const std::vector<Process>& running) const {
    for (const Process& p : running) {
      EXPECT_TRUE(AwaitEnd(p.pid, kGone)) << p.pid << ' ' << testing::PrintToString(p.argv);
    }
    EXPECT_TRUE(WaitUntil([&] { return Tree().empty(); }, kGone));
    support::KillAll(Tree());
  }
};

// --- the grace belongs to the program's tree -------------------------------

// A server that saves its data on SIGTERM: it says it is saving, waits for
// the test to let it finish (a line on the FIFO `go`), and says it saved.
// Killed before that, it never writes `saved`.
constexpr char kServer[] =
    "trap 'echo > saving; read line < go; echo > saved; exit 0' TERM\n"
    "echo > up\n"
    "while :; do sleep 1000 & wait $!; done\n";

struct Wrapping {
  const char* name;
  const char* command;
};
const Wrapping kWrappings[] = {
    {"the server as the program",      "env % sh server.sh"                          },
    {"a wrapper that cleans up after", "env % sh -c \"sh server.sh; echo > cleaned\""},
    {"a pipeline into a logger",       "env % sh -c \"sh server.sh | cat\""          },
};

TEST_F(KeeperStress, EveryProcessOfTheTreeGetsTheGrace) {
  const fs::path dir = KarnDir();
  WriteFile(dir / "server.sh", kServer);
  ASSERT_EQ(::mkfifo((dir / "go").c_str(), 0600), 0);
  for (const Wrapping& w : kWrappings) {
    SCOPED_TRACE(w.name);
    for (const char* file : {"up", "saving", "saved", "cleaned"}) fs::remove(dir / file);
    SetKarnCommand(w.command);
    ASSERT_EQ(Ctl("S").exit_code, 0);
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(dir / "up"); }, kPrompt));
    const std::vector<Process> running = Tree();

    const Pending stop = CtlInBackground("E", "stop");
    // The wrapper dies of its SIGTERM at once; the server must still be
    // there, saving, and finish.
    EXPECT_TRUE(WaitUntil([&] { return fs::exists(dir / "saving"); }, kPrompt));
    EXPECT_TRUE(WaitUntil([&] { return WriteToReader(dir / "go", "go\n"); }, kPrompt))
        << "the server was killed while it saved";
    const Outcome stopped = Finish(stop);
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_TRUE(fs::exists(dir / "saved"));
    // The tree's end, not the grace's, ended the stop.
    EXPECT_LT(stopped.took, kPrompt);
    ExpectAllGone(running);
    EXPECT_EQ(Status(), "EFFE");
  }
}

// --- a keeper that cannot run ----------------------------------------------

// KARN running `sleep 1000`, and its keeper.
struct Running {
  Process karn, keeper;
  std::vector<Process> tree;
};

class PausedKeeper : public KeeperStress {
 protected:
  void StartKarn(Running& r) {
    SetKarnCommand("env % sleep 1000", "output = karn.log\n");
    ASSERT_EQ(Ctl("S").exit_code, 0);
    ASSERT_TRUE(WaitUntil([&] { return Tree().size() == 1; }, kPrompt));
    r.karn = OnePeer("KARN.EXE");
    r.keeper = KeeperOf(r.karn);
    ASSERT_GT(r.keeper.pid, 0);
    r.tree = Tree();
  }

  static void Pause(const Process& keeper) {
    ASSERT_EQ(::kill(keeper.pid, SIGSTOP), 0);
    ASSERT_TRUE(WaitUntil([&] { return StateOf(keeper.pid) == 'T'; }, kPrompt));
  }
};

TEST_F(PausedKeeper, AStopContinuesIt) {
  Running r;
  ASSERT_NO_FATAL_FAILURE(StartKarn(r));
  ASSERT_NO_FATAL_FAILURE(Pause(r.keeper));
  const Outcome stop = Ctl("E");
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_LT(stop.took, kPrompt);
  std::vector<Process> all = r.tree;
  all.push_back(r.keeper);
  all.push_back(r.karn);
  ExpectAllGone(all);
  EXPECT_EQ(Status(), "EFFE");
}

// The peer's death frees its mutex at once, whatever its keeper's state;
// the keeper sweeps once it runs again.
TEST_F(PausedKeeper, AKilledPeersGroupReadsStopped) {
  Running r;
  ASSERT_NO_FATAL_FAILURE(StartKarn(r));
  ASSERT_NO_FATAL_FAILURE(Pause(r.keeper));
  ASSERT_EQ(::kill(r.karn.pid, SIGKILL), 0);
  EXPECT_TRUE(AwaitEnd(r.karn.pid, kGone));
  EXPECT_TRUE(WaitUntil([&] { return Status() == "EFFE"; }, kPrompt)) << Status();

  ASSERT_EQ(::kill(r.keeper.pid, SIGCONT), 0);
  std::vector<Process> all = r.tree;
  all.push_back(r.keeper);
  ExpectAllGone(all);
}

// A traced keeper is not continued by SIGCONT (a debugger holding it): the
// peer waits the grace and its bound for it, then ends the program's tree
// and the keeper itself, says so, and answers the stop.
TEST_F(PausedKeeper, ATracedKeeperIsEndedByThePeer) {
  Running r;
  ASSERT_NO_FATAL_FAILURE(StartKarn(r));
  if (::ptrace(PTRACE_SEIZE, r.keeper.pid, nullptr, nullptr) != 0) {
    GTEST_SKIP() << "cannot trace the keeper: " << std::strerror(errno);
  }
  ASSERT_EQ(::ptrace(PTRACE_INTERRUPT, r.keeper.pid, nullptr, nullptr), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(r.keeper.pid, &status, __WALL), r.keeper.pid);
  ASSERT_TRUE(WIFSTOPPED(status));

  const Pending stop = CtlInBackground("E", "stop");
  // The tracer hears of the keeper's end first, and must take it before
  // the peer can; whatever else it hears leaves the keeper stopped.
  const bool ended = WaitUntil(
      [&] {
        const pid_t who = ::waitpid(r.keeper.pid, &status, WNOHANG | __WALL);
        return who == r.keeper.pid && (WIFEXITED(status) || WIFSIGNALED(status));
      },
      kStopWait);
  if (!ended) (void)::ptrace(PTRACE_DETACH, r.keeper.pid, nullptr, nullptr);
  EXPECT_TRUE(ended) << "the peer never ended its keeper";
  const Outcome stopped = Finish(stop);
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_LT(stopped.took, kStopWait);
  EXPECT_NE(ReadFile(KarnDir() / "karn.log").find("did not end within"), std::string::npos)
      << ReadFile(KarnDir() / "karn.log");
  ExpectAllGone(r.tree);
  EXPECT_EQ(Status(), "EFFE");
}

// --- logs that do not take lines ------------------------------------------

// The output is a FIFO whose reader has stopped reading and whose pipe is
// full: the stop of a program not yet ready (a line the peer writes there)
// is answered all the same.
TEST_F(KeeperStress, AStalledFifoOutputDoesNotHoldAStop) {
  const fs::path fifo = KarnDir() / "karn.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(support::FillFifo(fifo));

  // Never ready: its stop is one the peer says something about.
  SetKarnCommand("env % sleep 1000", "ready = fd:3\noutput = karn.fifo\n");
  const pid_t karn = Launch({(KarnDir() / "KARN.EXE").string(), "KARN.INI"}, KarnDir(),
                            io_ / "karn.out", io_ / "karn.err", objects_);
  ASSERT_GT(karn, 0);
  // The peer holds its mutex before it starts its program.
  EXPECT_TRUE(WaitUntil([&] { return Tree().size() == 1; }, kPrompt));
  const std::vector<Process> running = Tree();

  // A stop signal takes the peer down the same path as its stop event,
  // without the rest of its group.
  ASSERT_EQ(::kill(karn, SIGTERM), 0);
  EXPECT_TRUE(AwaitEnd(karn, kGone)) << "the peer hangs on its line to the FIFO";
  // Let a peer that hangs go, so that the test ends either way.
  std::vector<char> drain(1 << 16);
  while (::read(reader, drain.data(), drain.size()) > 0) {
  }
  EXPECT_EQ(support::Reap(karn), 0);
  ExpectAllGone(running);
  ::close(reader);
}

// /dev/log is a stream socket whose daemon has stopped accepting (its
// queue of connections is full): a peer with something to say at start
// (here, that it runs as a stand-in) still takes its mutex and runs. Needs
// a private mount namespace, to put the socket at /dev/log.
TEST_F(KeeperStress, AStalledStreamSyslogDoesNotHoldThePeer) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a socket at /dev/log";
  const fs::path socket_path = root_ / "log.sock";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.string().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socket_path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  // Connections nobody accepts, until the next would wait.
  std::vector<int> queued;
  for (;;) {
    const int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(c, 0);
    if (::connect(c, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ASSERT_EQ(errno, EAGAIN);
      ::close(c);
      break;
    }
    queued.push_back(c);
  }

  // In a mount namespace of its own: a fresh /dev holding the null device
  // and the socket as `log`.
  const fs::path null_copy = root_ / "null";
  WriteFile(null_copy, "");
  WriteFile(KarnDir() / "KARN.INI", "; no [KARN] section: the peer says it runs as a stand-in\n");
  const std::string script =
      "set -e; mount --bind /dev/null '" + null_copy.string() +
      "'; mount -t tmpfs none /dev; : > /dev/null; : > /dev/log; mount --bind '" +
      null_copy.string() + "' /dev/null; mount --bind '" + socket_path.string() +
      "' /dev/log; exec '" + (KarnDir() / "KARN.EXE").string() + "' KARN.INI";
  const Outcome probe = Spawn({"/usr/bin/unshare", "--mount", "true"}, root_);
  if (probe.exit_code != 0) GTEST_SKIP() << "unshare --mount is not available: " << probe.err;
  const pid_t karn = Launch({"/usr/bin/unshare", "--mount", "/bin/sh", "-c", script}, KarnDir(),
                            io_ / "karn.out", io_ / "karn.err", objects_);
  ASSERT_GT(karn, 0);
  // Its mutex, the first object it holds, once it has said its line.
  EXPECT_TRUE(WaitUntil([&] { return ObjectsHeld(); }, kPrompt)) << ReadFile(io_ / "karn.err");
  ASSERT_EQ(::kill(karn, SIGTERM), 0);
  const bool ended = AwaitEnd(karn, kGone);
  EXPECT_TRUE(ended) << "the peer hangs on its line to the system log";
  // Let a peer that hangs go, so that the test ends either way.
  for (const int c : queued) ::close(c);
  ::close(listener);
  queued.clear();
  if (!ended) ::kill(karn, SIGKILL);
  EXPECT_EQ(support::Reap(karn), ended ? 0 : 128 + SIGKILL) << ReadFile(io_ / "karn.err");
  EXPECT_NE(ReadFile(io_ / "karn.err").find("stand-in"), std::string::npos);
}

// --- a notify socket outlives no peer ---------------------------------------

// A peer killed outright cannot remove its notify socket and the private
// directory it lives in; its keeper, which sweeps after it, does.
TEST_F(KeeperStress, AKilledPeerLeavesNoNotifySocketBehind) {
  const fs::path tmp = root_ / "peer-tmp";
  fs::create_directory(tmp);
  SetKarnCommand(std::string("env % \"") + NOTIFY_PROGRAM_PATH + "\" 0", "ready = notify\n");
  const fs::path out = io_ / "start.out";
  const fs::path err = io_ / "start.err";
  const auto started = Clock::now();
  const pid_t pid = support::SpawnRedirected(
      {MOXCTRL_PATH, "S"}, install_,
      support::EnvironmentWith({"MOX_OBJECT_DIR=" + objects_.string(), "TMPDIR=" + tmp.string()}),
      out, err);
  const Outcome start = support::Collect(pid, started, out, err);
  ASSERT_EQ(start.exit_code, 0) << start.err;
  ASSERT_EQ(Status(), "SFFE") << ReadFile(KarnDir() / "KARN.INI");
  ASSERT_FALSE(fs::is_empty(tmp)) << "the socket is not under TMPDIR";

  const Process karn = OnePeer("KARN.EXE");
  const Process keeper = KeeperOf(karn);
  ASSERT_GT(keeper.pid, 0);
  std::vector<Process> all = Tree();
  ASSERT_EQ(::kill(karn.pid, SIGKILL), 0);
  all.push_back(keeper);
  all.push_back(karn);
  ExpectAllGone(all);
  EXPECT_TRUE(fs::is_empty(tmp)) << fs::begin(fs::directory_iterator(tmp))->path();
}

// --- ready = fd:N at the open-files limit -----------------------------------

TEST_F(KeeperStress, ReadyDescriptorWorksUpToTheOpenFilesLimit) {
  constexpr int kLimit = 64;
  for (int n = kLimit - 5; n < kLimit; ++n) {
    SCOPED_TRACE("fd:" + std::to_string(n));
    const std::string fd = std::to_string(n);
    SetKarnCommand("env % bash -c \"echo ready >&" + fd + "; exec sleep 1000\"",
                   "ready = fd:" + fd + "\n");
    // The limit the peer, and so its program, inherits from the controller.
    const Outcome start = Spawn(
        {"/bin/sh", "-c", "ulimit -n " + std::to_string(kLimit) + " && exec " MOXCTRL_PATH " S"},
        install_);
    EXPECT_EQ(start.exit_code, 0) << start.err;
    EXPECT_EQ(Status(), "SFFE") << ReadFile(KarnDir() / "KARN.INI");
    const std::vector<Process> running = Tree();
    EXPECT_EQ(Ctl("E").exit_code, 0);
    ExpectAllGone(running);
  }
}

}  // namespace
}  // namespace mox::e2e
