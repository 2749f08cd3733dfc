// The reference peer with real processes under a real controller: a stop
// that comes while a peer is still being launched, the program of a peer
// that is killed or signalled, readiness announced by the program, its
// output kept, and the version.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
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

const std::vector<std::string> kSleeper{"sleep", "1000"};

class PeerInstallation : public Installation {
 protected:
  // KARN's section of KARN.INI.
  void ConfigureKarn(const std::string& lines) const {
    WriteFile(KarnDir() / "KARN.INI", "[KARN]\n" + lines);
  }

  // KARN's running program, `argv`, once there; fails the test otherwise.
  Process KarnProgram(const std::vector<std::string>& argv) const {
    const std::vector<Process> found = AwaitCount([&] { return Programs(argv); }, 1);
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? Process{} : found.front();
  }

  // `moxctrl S` started and left running: it waits for the start events.
  pid_t StartInBackground() const {
    return Launch({MOXCTRL_PATH, "S"}, install_, io_ / "start.out", io_ / "start.err", objects_);
  }
};

// A script that gives up on a slow start and stops the group must not be
// answered by the peer that was still starting with a false acknowledgement:
// that peer finds its stop already requested, and ends at once.
TEST_F(PeerInstallation, StopIssuedWhileAPeerIsLaunchingIsAnsweredAndNotIgnored) {
  // KARN.EXE takes half a second before it turns into the peer.
  fs::remove(KarnDir() / "KARN.EXE");
  WriteFile(KarnDir() / "KARN.EXE",
            "#!/bin/bash\nsleep 0.5\nexec -a \"$0\" '" + peer_program_ + "' \"$@\"\n");
  fs::permissions(KarnDir() / "KARN.EXE", fs::perms(0755));

  const auto started = Clock::now();
  const pid_t start = StartInBackground();
  ASSERT_GT(start, 0);
  std::this_thread::sleep_for(milliseconds(150));
  const Outcome stop = Ctl("E");
  EXPECT_EQ(stop.exit_code, 0);
  EXPECT_LT(stop.took, kPrompt);

  // KARN acknowledged the stop it found, so the stop returned; it runs no
  // more and holds no mutex (its last descriptor may close a moment after
  // /proc stops showing whose process it was).
  for (const Process& karn : Peers("KARN.EXE")) EXPECT_TRUE(AwaitEnd(karn.pid, kPrompt));
  EXPECT_TRUE(Peers("KARN.EXE").empty());
  std::string status;
  EXPECT_TRUE(support::WaitUntil([&] { return (status = Status()) == "EFFE"; }, kPrompt)) << status;

  // So a new start really starts it.
  const Outcome again = Ctl("S");
  EXPECT_LT(again.took, kPrompt);
  EXPECT_EQ(Status(), "SFFE");
  EXPECT_EQ(Peers("KARN.EXE").size(), 1u);
  // The first start, which waited for KARN's start event, had it from the
  // new KARN.
  const Outcome first =
      support::Collect(start, started, io_ / "start.out", io_ / "start.err", kPrompt);
  EXPECT_FALSE(first.hung);
  EXPECT_LT(Ctl("E").took, kPrompt);
}

// A peer killed outright takes its program with it: a start after that
// runs one program, not one more.
TEST_F(PeerInstallation, KilledPeerLeavesNoProgramBehind) {
  ConfigureKarn("command = sleep 1000\n");
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    // From the second round on only KARN is launched, and the start does
    // not wait for it: TOLV still runs.
    ASSERT_LT(Ctl("S").took, kPrompt);
    const std::vector<Process> karn = AwaitCount([&] { return Peers("KARN.EXE"); }, 1);
    ASSERT_EQ(karn.size(), 1u);
    const std::vector<Process> programs = AwaitCount([&] { return Programs(kSleeper); }, 1);
    ASSERT_EQ(programs.size(), 1u);
    // The program runs under KARN's keeper, which holds KARN's mutex until
    // it has swept.
    std::vector<Process> keeper;
    for (Process& p : Processes()) {
      if (p.pid == programs.front().parent) keeper.push_back(std::move(p));
    }
    ASSERT_EQ(keeper.size(), 1u);
    EXPECT_EQ(keeper.front().parent, karn.front().pid);

    ::kill(karn.front().pid, SIGKILL);
    EXPECT_TRUE(AwaitEnd(karn.front().pid, kPrompt));
    EXPECT_TRUE(AwaitEnd(programs.front().pid, kPrompt));
    EXPECT_TRUE(AwaitEnd(keeper.front().pid, kPrompt));
  }
  EXPECT_TRUE(Programs(kSleeper).empty());
  EXPECT_EQ(Status(), "EFFE");
}

// SIGTERM, SIGINT and SIGHUP each stop a peer as its stop event does: its
// program is stopped, its mutex released, and it ends with exit code 0.
TEST_F(PeerInstallation, StopSignalsStopThePeerAndItsProgram) {
  ConfigureKarn("command = sleep 1000\n");
  struct Case {
    const char* name;
    int signal;
  };
  const Case cases[] = {
      {"SIGTERM", SIGTERM},
      {"SIGINT",  SIGINT },
      {"SIGHUP",  SIGHUP },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The group started by hand, so that the exit codes can be read: KARN
    // runs a program, TOLV and MOXCOM none.
    struct Member {
      std::string exe;
      fs::path dir;
      std::string parameters;
    };
    const Member members[] = {
        {"KARN.EXE",   KarnDir(),                       "KARN.INI"  },
        {"TOLV.EXE",   KarnDir(),                       "TOLV.INI"  },
        {"MOXCOM.EXE", install_ / "MOX/GENERATOR/COMM", "PORVIN.INI"},
    };
    std::vector<pid_t> peers;
    for (const Member& m : members) {
      peers.push_back(Launch({(m.dir / m.exe).string(), m.parameters}, m.dir,
                             io_ / (m.exe + ".out"), io_ / (m.exe + ".err"), objects_));
      ASSERT_GT(peers.back(), 0);
    }
    const Process program = KarnProgram(kSleeper);
    std::string status;
    for (auto end = Clock::now() + kPrompt; (status = Status()) != "SFFE" && Clock::now() < end;) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    ASSERT_EQ(status, "SFFE");

    for (const pid_t pid : peers) ::kill(pid, c.signal);
    for (const pid_t pid : peers) {
      ASSERT_TRUE(AwaitEnd(pid, kPrompt));
      EXPECT_EQ(Reap(pid), 0);
    }
    EXPECT_TRUE(AwaitEnd(program.pid, kPrompt));
    EXPECT_EQ(Status(), "EFFE");
    for (const Member& m : members) EXPECT_EQ(ReadFile(io_ / (m.exe + ".err")), "") << m.exe;
  }
}

// The start waits for the program to say it is ready, and no longer; by
// default the program is ready once it runs.
TEST_F(PeerInstallation, StartWaitsForTheProgramsReadiness) {
  const std::string notifier = std::string("\"") + NOTIFY_PROGRAM_PATH + "\"";
  struct Case {
    const char* name;
    std::string section;
    milliseconds at_least;
  };
  const Case cases[] = {
      {"started (default)", "command = sleep 1000\n",                                                   milliseconds(0)  },
      {"notify",            "command = " + notifier + " 700\nready = notify\n",                         milliseconds(700)},
      {"descriptor",        "command = sh -c \"sleep 0.7; echo >&3; exec sleep 1000\"\nready = fd:3\n",
       milliseconds(700)                                                                                                 },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigureKarn(c.section);
    const Outcome start = Ctl("S");
    EXPECT_EQ(start.exit_code, 0);
    EXPECT_GE(start.took, c.at_least);
    EXPECT_LT(start.took, kPrompt);  // far from the 15 s of a start never acknowledged
    EXPECT_EQ(Status(), "SFFE");
    EXPECT_LT(Ctl("E").took, kPrompt);
    EXPECT_EQ(Status(), "EFFE");
  }
}

// A program that ends before it is ready ends its peer without a start
// acknowledgement: the start goes on waiting for one.
TEST_F(PeerInstallation, ProgramEndingBeforeItIsReadyIsNotAcknowledged) {
  ConfigureKarn(std::string("command = \"") + NOTIFY_PROGRAM_PATH +
                "\" 300 exit\nready = notify\n");
  const pid_t start = StartInBackground();
  ASSERT_GT(start, 0);
  const std::vector<Process> karn = AwaitCount([&] { return Peers("KARN.EXE"); }, 1);
  ASSERT_EQ(karn.size(), 1u);
  EXPECT_TRUE(AwaitEnd(karn.front().pid, kPrompt));
  EXPECT_FALSE(AwaitEnd(start, milliseconds(1000)));  // an acknowledgement would end it at once
  EXPECT_EQ(Status(), "EFFE");
}

// A stop request while the peer waits for readiness stops the program and
// is acknowledged.
TEST_F(PeerInstallation, StopWhileWaitingForReadinessIsAnswered) {
  const std::vector<std::string> silent{NOTIFY_PROGRAM_PATH, "0", "silent"};
  ConfigureKarn(std::string("command = \"") + NOTIFY_PROGRAM_PATH +
                "\" 0 silent\nready = notify\n");
  ASSERT_GT(StartInBackground(), 0);
  const Process program = KarnProgram(silent);
  const std::vector<Process> karn = AwaitCount([&] { return Peers("KARN.EXE"); }, 1);
  ASSERT_EQ(karn.size(), 1u);

  const Outcome stop = Ctl("E");
  EXPECT_EQ(stop.exit_code, 0);
  EXPECT_LT(stop.took, kPrompt);
  EXPECT_TRUE(AwaitEnd(program.pid, kPrompt));
  EXPECT_TRUE(AwaitEnd(karn.front().pid, kPrompt));
  EXPECT_EQ(Status(), "EFFE");
}

// Standard output and error go, in order, to one file in the peer's
// directory, appended run after run.
TEST_F(PeerInstallation, ProgramOutputIsAppendedAcrossRuns) {
  ConfigureKarn(
      "command = sh -c \"echo out; echo err >&2; echo >&3; exec sleep 1000\"\n"
      "ready = fd:3\noutput = karn.log\n");
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    EXPECT_LT(Ctl("S").took, kPrompt);
    EXPECT_LT(Ctl("E").took, kPrompt);
  }
  EXPECT_EQ(ReadFile(KarnDir() / "karn.log"), "out\nerr\nout\nerr\n");
  EXPECT_EQ(fs::status(KarnDir() / "karn.log").permissions(), fs::perms(0640));
}

TEST_F(PeerInstallation, VersionUnderAnyName) {
  for (const fs::path& program : {fs::path(MOXPEER_PATH), KarnDir() / "KARN.EXE"}) {
    SCOPED_TRACE(program.string());
    const Outcome o = Spawn({program.string(), "--version"}, root_);
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_EQ(o.out, "moxpeer " MOX_VERSION "\n");
    EXPECT_EQ(o.err, "");
  }
}

}  // namespace
}  // namespace mox::e2e
