// A peer owns its program's whole process tree: however the program is
// built (run directly, under a shell, with a helper in the background, or
// as a daemon that leaves its session) and however it ends (a stop, its own
// exit, its peer killed or asked to stop by a signal), nothing it started
// is left running, the status says the group is stopped, and the next start
// runs one copy of it, not one more.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "installation.h"
#include "process_support.h"

namespace mox::e2e {
namespace {

using support::WaitUntil;
using support::WriteFile;

// Far above what killing and reaping a few processes takes on a loaded
// machine; only a process really left behind waits it out.
constexpr milliseconds kGone{10000};

// How a program is built: its command (`%` stands for the marker that every
// process of the program carries in its environment) and the processes,
// by their arguments, that run once it has started.
struct Shape {
  const char* name;
  const char* command;
  std::vector<std::vector<std::string>> processes;
};

// Each program ends by itself once a line is written to the FIFO `end` in
// its directory: `cat end` returns and the shell after it has nothing left.
const std::vector<std::string> kReader{"cat", "end"};
const std::vector<std::string> kSleeper{"sleep", "1000"};
const Shape kShapes[] = {
    {"the program itself",       "env % cat end",                                       {kReader}          },
 // dash forks its one command rather than replacing itself with it.
    {"under a shell",            "env % sh -c \"cat end\"",                             {kReader}          },
    {"with a background helper", "env % sh -c \"sleep 1000 & cat end\"",                {kSleeper, kReader}},
 // The subshell ends at once, so the sleeper is orphaned, in a session
  // and process group of its own.
    {"as a daemon",              "env % sh -c \"(setsid sleep 1000 &); exec cat end\"", {kSleeper, kReader}},
};

enum class Ending { stop, own_exit, peer_killed, peer_terminated };
struct Way {
  const char* name;
  Ending ending;
};
const Way kWays[] = {
    {"stopped by moxctrl",    Ending::stop           },
    {"ending by itself",      Ending::own_exit       },
    {"its peer killed",       Ending::peer_killed    },
    {"its peer sent SIGTERM", Ending::peer_terminated},
};

class ProcessTree : public Installation {
 protected:
  std::string Marker() const { return "MOX_PROCESS_TREE=" + objects_.string(); }

  // Every process the program started, wherever it went.
  std::vector<Process> Tree() const { return support::ProcessesWith(Marker()); }

  // The tree, KARN and whatever runs under KARN of this test's own: what
  // must have gone before the group counts as stopped.
  std::vector<Process> KarnAndTree() const {
    std::vector<Process> found = Tree();
    for (Process& p : Processes()) {
      if (p.exe != peer_program_ || p.argv.empty()) continue;
      const std::string name = support::BaseName(p.argv[0]);
      if (name != "TOLV.EXE" && name != "MOXCOM.EXE") found.push_back(std::move(p));
    }
    return found;
  }

  // True once exactly one process runs with each of `shape.processes`.
  bool OneCopyRuns(const Shape& shape) const {
    const std::vector<Process> tree = Tree();
    for (const std::vector<std::string>& argv : shape.processes) {
      std::size_t n = 0;
      for (const Process& p : tree) n += p.argv == argv ? 1 : 0;
      if (n != 1) return false;
    }
    return true;
  }

  // Makes the program end by itself: its reader gets a line and returns.
  static bool TellToEnd(const fs::path& fifo) {
    return WaitUntil(
        [&] {
          // Without a reader yet, a non-blocking open fails (ENXIO).
          const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          if (fd < 0) return false;
          const bool written = ::write(fd, "end\n", 4) == 4;
          ::close(fd);
          return written;
        },
        kPrompt);
  }
};

TEST_F(ProcessTree, NothingOutlivesThePeerAndTheNextStartRunsOneCopy) {
  const fs::path fifo = KarnDir() / "end";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const Shape& shape : kShapes) {
    std::string command = shape.command;
    command.replace(command.find('%'), 1, Marker());
    WriteFile(KarnDir() / "KARN.INI", "[KARN]\ncommand = " + command + "\n");
    for (const Way& way : kWays) {
      SCOPED_TRACE(std::string(shape.name) + ", " + way.name);
      const Outcome start = Ctl("S");
      ASSERT_EQ(start.exit_code, 0);
      ASSERT_LT(start.took, kPrompt);
      ASSERT_TRUE(WaitUntil([&] { return OneCopyRuns(shape); }, kPrompt));
      const Process karn = OnePeer("KARN.EXE");
      EXPECT_EQ(Status(), "SFFE");
      // KARN, its keeper (which holds KARN's mutex until it has swept) and
      // the program's processes, as they run now.
      const std::vector<Process> running = KarnAndTree();

      switch (way.ending) {
        case Ending::stop: {
          const Outcome stop = Ctl("E");
          EXPECT_EQ(stop.exit_code, 0);
          EXPECT_LT(stop.took, kPrompt);
          break;
        }
        case Ending::own_exit:
          ASSERT_TRUE(TellToEnd(fifo));
          break;
        case Ending::peer_killed:
          ASSERT_EQ(::kill(karn.pid, SIGKILL), 0);
          break;
        case Ending::peer_terminated:
          ASSERT_EQ(::kill(karn.pid, SIGTERM), 0);
          break;
      }

      // Nothing of the program, wherever it moved, nor of its peer. A process
      // on its way out no longer shows its environment while it still holds
      // its descriptors, and so its locks: what ran is waited for by pid.
      for (const Process& p : running) {
        EXPECT_TRUE(support::AwaitEnd(p.pid, kGone))
            << p.pid << ' ' << testing::PrintToString(p.argv);
      }
      EXPECT_TRUE(WaitUntil([&] { return KarnAndTree().empty(); }, kGone));
      for (const Process& p : KarnAndTree()) {
        ADD_FAILURE() << "left running: " << p.pid << ' ' << testing::PrintToString(p.argv);
      }
      support::KillAll(Tree());
      EXPECT_EQ(Status(), "EFFE");

      // The next start, launching KARN anew, runs exactly one copy.
      ASSERT_LT(Ctl("S").took, kPrompt);
      EXPECT_TRUE(WaitUntil([&] { return OneCopyRuns(shape); }, kPrompt));
      EXPECT_EQ(Peers("KARN.EXE").size(), 1u);
      EXPECT_EQ(Status(), "SFFE");
      const std::vector<Process> again = KarnAndTree();
      EXPECT_LT(Ctl("E").took, kPrompt);
      for (const Process& p : again) EXPECT_TRUE(support::AwaitEnd(p.pid, kGone)) << p.pid;
      EXPECT_TRUE(WaitUntil([&] { return KarnAndTree().empty(); }, kGone));
      support::KillAll(Tree());  // so that the next case starts clean
      EXPECT_EQ(Status(), "EFFE");
    }
  }
}

}  // namespace
}  // namespace mox::e2e
