// The reference peer with real processes: one copy of each peer however
// many starts race, what the peer says about itself reaching the operator
// (standard error, syslog, the output file), and `moxpeer --check`.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "installation.h"
#include "process_support.h"

namespace mox::e2e {
namespace {

using support::AwaitEnd;
using support::ReadFile;
using support::Reap;
using support::WriteFile;

class PeerMessages : public Installation {
 protected:
  fs::path CommDir() const { return install_ / "MOX/INFORMATOR/COMM"; }

  // Runs KARN by hand with KARN.INI holding `ini`, wrapped in `wrapper`
  // (the program and arguments to put in front), to its end.
  Outcome RunKarn(const std::string& ini, const std::vector<std::string>& wrapper = {}) const {
    WriteFile(KarnDir() / "KARN.INI", ini);
    std::vector<std::string> args = wrapper;
    args.push_back((KarnDir() / "KARN.EXE").string());
    args.push_back("KARN.INI");
    const fs::path out = io_ / "karn.out";
    const fs::path err = io_ / "karn.err";
    const auto start = Clock::now();
    return support::Collect(Launch(args, KarnDir(), out, err, objects_), start, out, err, kPrompt);
  }
};

// Two controllers starting one group at the same moment: both may see the
// peers' mutexes absent and launch them, but only one copy of each peer
// runs, and so only one copy of each program. The copy that finds its mutex
// held ends at once and leaves the other's events alone, so that the group
// stops as usual.
TEST_F(PeerMessages, TwoSimultaneousStartsRunOneCopyEach) {
  const std::vector<std::string> program{"sleep", "1001"};
  WriteFile(CommDir() / "PORVIN.INI", "[TARVEX]\ncommand = sleep 1001\n[QUILMO]\n");
  const fs::path gun = io_ / "gun";
  WriteFile(gun, "");
  for (int round = 1; round <= 20; ++round) {
    SCOPED_TRACE(round);
    // Both controllers wait on a lock the test holds, and go when it lets
    // go: as close to the same moment as two processes get.
    const int lock = ::open(gun.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    std::vector<pid_t> controllers;
    const auto started = Clock::now();
    for (int i = 0; i < 2; ++i) {
      const std::string n = std::to_string(i);
      controllers.push_back(Launch({"/usr/bin/flock", "-s", gun.string(), MOXCTRL_PATH, "A"},
                                   install_, io_ / ("start" + n + ".out"),
                                   io_ / ("start" + n + ".err"), objects_));
      ASSERT_GT(controllers.back(), 0);
    }
    // Both waiting: each has opened the lock file.
    for (const pid_t c : controllers) {
      const auto end = Clock::now() + kPrompt;
      auto holds_gun = [&] {
        std::error_code ec;
        for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(c) + "/fd", ec)) {
          if (fs::read_symlink(fd.path(), ec) == gun) return true;
        }
        return false;
      };
      while (!holds_gun() && Clock::now() < end) std::this_thread::sleep_for(milliseconds(1));
    }
    ::close(lock);
    for (int i = 0; i < 2; ++i) {
      const std::string n = std::to_string(i);
      const Outcome o = support::Collect(controllers[i], started, io_ / ("start" + n + ".out"),
                                         io_ / ("start" + n + ".err"), milliseconds(30000));
      EXPECT_FALSE(o.hung);
      EXPECT_EQ(o.exit_code, 0);
    }
    EXPECT_EQ(AwaitCount([&] { return Peers("TARVEX.EXE"); }, 1).size(), 1u);
    EXPECT_EQ(AwaitCount([&] { return Peers("QUILMO.EXE"); }, 1).size(), 1u);
    EXPECT_EQ(AwaitCount([&] { return Programs(program); }, 1).size(), 1u);
    EXPECT_EQ(Status(), "EFNE");

    const Outcome stop = Ctl("D");
    EXPECT_LT(stop.took, kPrompt);  // acknowledged: the second copy took nothing from the first
    EXPECT_TRUE(support::WaitUntil([&] { return PeersGone(); }, kPrompt));
    EXPECT_TRUE(AwaitCount([&] { return Programs(program); }, 0).empty());
    if (HasFailure()) break;
  }
}

// A copy started by hand while the peer runs ends at once, says why, and
// leaves the running copy and its program alone.
TEST_F(PeerMessages, CopyStartedByHandEndsAndSaysWhy) {
  const std::vector<std::string> program{"sleep", "1002"};
  WriteFile(CommDir() / "PORVIN.INI", "[TARVEX]\ncommand = sleep 1002\n[QUILMO]\n");
  ASSERT_LT(Ctl("A").took, kPrompt);
  ASSERT_EQ(AwaitCount([&] { return Programs(program); }, 1).size(), 1u);
  const Outcome copy = Spawn({(CommDir() / "TARVEX.EXE").string(), "PORVIN.INI"}, CommDir());
  EXPECT_EQ(copy.exit_code, 3);
  EXPECT_EQ(copy.err,
            "TARVEX.EXE: already running: another process holds TARVEX_MTX; this copy ends and "
            "runs nothing\n");
  EXPECT_EQ(Programs(program).size(), 1u);
  EXPECT_EQ(Status(), "EFNE");
  EXPECT_LT(Ctl("D").took, kPrompt);
  EXPECT_EQ(Status(), "EFFE");
}

// What a peer launched without a console says about itself is kept: on
// standard error, and with a time stamp and its name in the output file.
TEST_F(PeerMessages, LinesReachTheOutputFile) {
  const Outcome karn = RunKarn(
      "[KARN]\ncommand = sh -c \"echo the programs own line; exit 3\"\noutput = karn.log\n");
  EXPECT_EQ(karn.exit_code, 0);
  const std::string said =
      "its program 'sh -c \"echo the programs own line; exit 3\"' exited with status 3; the peer "
      "ends with it";
  EXPECT_EQ(karn.err, "KARN.EXE: " + said + "\n");
  const std::string log = ReadFile(KarnDir() / "karn.log");
  const auto second = log.find('\n') + 1;
  EXPECT_EQ(log.substr(0, second), "the programs own line\n");
  // "YYYY-MM-DD hh:mm:ss.mmm KARN: ..."
  ASSERT_GT(log.size(), second + 24) << log;
  EXPECT_EQ(log.substr(second + 23), " KARN: " + said + "\n");
}

// The lines reach syslog under the peer's name. The peer runs in a mount
// namespace of its own whose /dev/log is the test's socket.
TEST_F(PeerMessages, LinesReachSyslogUnderThePeersName) {
  if (::geteuid() != 0 || !fs::exists("/usr/bin/unshare")) {
    GTEST_SKIP() << "needs root and unshare(1) for a private /dev/log";
  }
  const fs::path socket_path = io_ / "log";
  const int syslog = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(syslog, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const timeval limit{5, 0};
  ::setsockopt(syslog, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  WriteFile(io_ / "null", "");
  // /dev replaced by a directory holding only the null device and the log.
  const std::vector<std::string> private_log{
      "/usr/bin/unshare",
      "--mount",
      "--propagation",
      "private",
      "/bin/sh",
      "-c",
      "mount --bind /dev/null \"$0/null\" && mount -t tmpfs tmpfs /dev && "
      "touch /dev/null /dev/log && mount --bind \"$0/null\" /dev/null && "
      "mount --bind \"$0/log\" /dev/log && exec \"$@\"",
      io_.string()};

  struct Case {
    const char* name;
    std::string ini;
    int exit_code;
    std::string priority;
    std::string message;
  };
  const Case cases[] = {
      {"refused parameter file", "[KARN]\ncomand = sleep 1000\n",            2,  "<27>",
       "KARN.INI:2: unknown key 'comand' in [KARN]"                                               },
      {"the program's end",      "[KARN]\ncommand = sh -c \"kill -9 $$\"\n", 0,  "<28>",
       "its program 'sh -c \"kill -9 $$\"' was ended by signal 9 (SIGKILL); the peer ends with it"},
      {"no section",             "[TOLV]\n",                                 -1, "<28>",
       "KARN.INI has no [KARN] section: running as a stand-in with the defaults, no program"      },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.exit_code >= 0) {
      const Outcome karn = RunKarn(c.ini, private_log);
      EXPECT_FALSE(karn.hung);
      EXPECT_EQ(karn.exit_code, c.exit_code) << karn.err;
      EXPECT_EQ(karn.err, "KARN.EXE: " + c.message + "\n");
    } else {
      // A stand-in runs until stopped: its line comes at its start.
      WriteFile(KarnDir() / "KARN.INI", c.ini);
      std::vector<std::string> args = private_log;
      args.push_back((KarnDir() / "KARN.EXE").string());
      args.push_back("KARN.INI");
      ASSERT_GT(Launch(args, KarnDir(), io_ / "standin.out", io_ / "standin.err", objects_), 0);
    }
    char buffer[4096];
    const ssize_t n = ::recv(syslog, buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0) << "no line reached syslog";
    const std::string line(buffer, static_cast<std::size_t>(n));
    EXPECT_TRUE(line.starts_with(c.priority)) << line;
    const auto name = line.find(" KARN[");
    ASSERT_NE(name, std::string::npos) << line;
    EXPECT_EQ(line.substr(line.find("]: ", name) + 3), c.message);
  }
  ::close(syslog);
}

TEST_F(PeerMessages, CheckReadsAFileWithoutRunningAnything) {
  WriteFile(KarnDir() / "KARN.INI", "[KARN]\ncommand = sleep 1003\nready = notify\n");
  const Outcome good = Spawn({MOXPEER_PATH, "--check", "KARN.INI"}, KarnDir());
  EXPECT_EQ(good.exit_code, 0);
  EXPECT_EQ(good.err, "");
  EXPECT_TRUE(good.out.starts_with("[KARN] KARN.EXE, group Links\n")) << good.out;
  EXPECT_NE(good.out.find("  ready = notify\n"), std::string::npos) << good.out;
  EXPECT_TRUE(Programs({"sleep", "1003"}).empty());
  EXPECT_EQ(Status(), "EFFE");

  WriteFile(KarnDir() / "KARN.INI", "[KARN]\ncommand =\nack_stop = maybe\n");
  const Outcome bad = Spawn({MOXPEER_PATH, "--check", "KARN.INI", "KARN"}, KarnDir());
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err,
            "KARN.INI:2: 'command' needs a program to run in [KARN]\n"
            "KARN.INI:3: 'ack_stop' needs yes or no, not 'maybe' in [KARN]\n");
}

}  // namespace
}  // namespace mox::e2e
