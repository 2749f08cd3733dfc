// moxstat against real peers: what it says about each of the ordinary
// mistakes in a peer's parameter file, that it agrees with the processes
// alive over starts, stops and kills, that the record survives the object
// directory's heal, and that a reader racing the writer never sees half a
// record.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "installation.h"
#include "moxstat/peer_status.h"
#include "platform/peer_objects.h"
#include "platform/system_ops.h"
#include "process_support.h"
#include "status/peer_record.h"
#include "temp_dir.h"

namespace mox::e2e {
namespace {

using support::AwaitEnd;
using support::WaitUntil;
using support::WriteFile;

// True once every thread of `pid` has ended. A process's leader turns
// zombie while its other threads still end, holding its descriptors and so
// its locks: what /proc shows of the leader alone says too early that it
// is gone.
bool AllThreadsGone(pid_t pid) {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const std::string stat = support::ReadFile(task.path() / "stat");
    const std::size_t paren = stat.rfind(')');
    if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z' &&
        stat[paren + 2] != 'X') {
      return false;
    }
  }
  return true;
}

class StatusCommand : public Installation {
 protected:
  // moxstat with `args`, from the installation root.
  Outcome Stat(std::vector<std::string> args) const {
    args.insert(args.begin(), MOXSTAT_PATH);
    return Spawn(args, install_);
  }

  // KARN run by hand as the controller would run it, with `ini` as its
  // KARN.INI; its pid.
  pid_t RunKarn(const std::string& ini) const {
    WriteFile(KarnDir() / "KARN.INI", ini);
    return Launch({(KarnDir() / "KARN.EXE").string(), "KARN.INI"}, KarnDir(), io_ / "karn.out",
                  io_ / "karn.err", objects_);
  }

  // Whether KARN's mutex is held, as moxctrl C would tell.
  bool KarnMutexHeld() const { return Status()[0] == 'S' || Stat({"KARN"}).exit_code == 0; }

  // moxstat's line on KARN once it contains each of `parts` (up to
  // kPrompt); the last line seen otherwise.
  std::string AwaitKarnLine(const std::vector<std::string>& parts) const {
    std::string line;
    WaitUntil(
        [&] {
          line = Stat({"KARN"}).out;
          return std::all_of(parts.begin(), parts.end(), [&](const std::string& p) {
            return line.find(p) != std::string::npos;
          });
        },
        kPrompt);
    return line;
  }
};

// The mistakes of a new user, each made on KARN alone, and what the peer and
// moxstat make of them: the peer's exit code (or that it runs), moxstat's
// words on it and its exit code.
TEST_F(StatusCommand, SaysWhatBecameOfEachOrdinaryMistake) {
  WriteFile(KarnDir() / "not-executable", "#!/bin/sh\nsleep 1000\n");
  struct Case {
    const char* name;
    std::string ini;
    int peer_exit;  // -1: it runs
    std::vector<std::string> said;
    int stat_exit;
  };
  const Case cases[] = {
      {"misspelt section",
       "[KARNN]\ncommand = sleep 1000\n",                         2,
       {"KARN    stopped, no detail",
        "; its parameter file is refused: " + (fs::canonical(KarnDir()) / "KARN.INI").string() +
            ":1: no peer reads section [KARNN] (is it [KARN]?)"},
       3},
      {"misspelt key",
       "[KARN]\ncomand = sleep 1000\n",                           2,
       {"stopped, no detail", "KARN.INI:2: unknown key 'comand' in [KARN]"},
       3},
      {"empty command",
       "[KARN]\ncommand =\n",                                     2,
       {"stopped, no detail", "KARN.INI:2: 'command' needs a program to run in [KARN]"},
       3},
      {"missing program",
       "[KARN]\ncommand = no-such-program-anywhere\n",            1,
       {"stopped, last run pid ", ": failed: cannot run 'no-such-program-anywhere'"},
       3},
      {"program not executable",
       "[KARN]\ncommand = ./not-executable\n",                    1,
       {"stopped, last run pid ", "failed: cannot run './not-executable'"},
       3},
      {"crash at once, settle time",
       "[KARN]\ncommand = sh -c \"exit 7\"\nsettle_ms = 60000\n", 0,
       {"its program ended before it was ready", "its program exited with status 7 at "},
       3},
      {"crash at once, no settle time",
       "[KARN]\ncommand = sh -c \"exit 7\"\n",                    0,
       {"stopped, last run pid ", ": its program ended; its program exited with status 7"},
       3},
      {"killed by a signal",
       "[KARN]\ncommand = sh -c \"kill -9 $$\"\n",                0,
       {"its program was ended by signal 9 (SIGKILL)"},
       3},
      {"never ready",
       "[KARN]\ncommand = sleep 1000\nready = notify\n",          -1,
       {"KARN    running, pid ", "program pid ", "'sleep 1000', waiting since ",
        "to be ready (ready = notify)"},
       0},
      {"settles",
       "[KARN]\ncommand = sleep 1000\nsettle_ms = 10\n",          -1,
       {"running, pid ", "'sleep 1000', ready since "},
       0},
      {"output file",
       "[KARN]\ncommand = sleep 1000\noutput = karn.log\n",       -1,
       {"ready since ", "messages: syslog tag KARN (journalctl -t KARN) and " +
                            (fs::canonical(KarnDir()) / "karn.log").string()},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = Clock::now();
    const pid_t karn = RunKarn(c.ini);
    ASSERT_GT(karn, 0);
    std::string line;
    if (c.peer_exit >= 0) {
      const Outcome ended =
          support::Collect(karn, started, io_ / "karn.out", io_ / "karn.err", kPrompt);
      EXPECT_EQ(ended.exit_code, c.peer_exit) << ended.err;
      line = Stat({"KARN"}).out;
    } else {
      line = AwaitKarnLine(c.said);
    }
    for (const std::string& part : c.said) {
      EXPECT_NE(line.find(part), std::string::npos) << "missing '" << part << "' in " << line;
    }
    EXPECT_EQ(Stat({"KARN"}).exit_code, c.stat_exit) << line;
    if (c.peer_exit < 0) {
      ::kill(karn, SIGKILL);
      EXPECT_TRUE(AwaitEnd(karn, kPrompt));
      support::Reap(karn);
      const std::string after = AwaitKarnLine({"ended without a word"});
      EXPECT_NE(after.find("stopped, last run pid " + std::to_string(karn)), std::string::npos)
          << after;
    }
    // A record of this case must not carry over into the next.
    fs::remove(objects_ / "MOXPRG_MTX.record");
  }
}

// Over starts, stops and kills, moxstat says running exactly for the peers
// that run, with their pids, and its exit code follows; moxctrl's status
// agrees; the JSON document says the same.
TEST_F(StatusCommand, AgreesWithTheProcessesAlive) {
  WriteFile(KarnDir() / "KARN.INI", "[KARN]\ncommand = sleep 1000\n");
  const std::vector<std::string> links = {"KARN", "TOLV", "MOXCOM"};
  const std::vector<std::string> executables = {"KARN.EXE", "TOLV.EXE", "MOXCOM.EXE"};
  // The peer itself, not its keeper (a fork under the same name, which
  // holds the peer's mutex until it has swept the program's processes).
  auto peer_of = [&](const std::string& executable) {
    const std::vector<Process> all = Peers(executable);
    std::vector<Process> peers;
    for (const Process& p : all) {
      if (std::none_of(all.begin(), all.end(),
                       [&](const Process& q) { return q.pid == p.parent; })) {
        peers.push_back(p);
      }
    }
    return peers;
  };
  // A start while the group half runs does nothing, and a stop then waits
  // out its time-out for the member that is gone: so kills come after the
  // starts and stops, and once all are gone a start runs them again.
  const std::vector<std::string> steps = {"S",      "E",      "S", "E", "S", "kill 0",
                                          "kill 2", "kill 1", "S", "E", "S", "kill 1",
                                          "kill 0", "kill 2", "S", "E"};
  // The processes of the peers named and the keepers they started (which
  // hold a peer's mutex until they have swept its program): taken before
  // they are asked to end, as a process on its way out no longer shows its
  // environment while it still holds its descriptors.
  auto processes_of = [&](const std::vector<std::string>& names) {
    std::vector<pid_t> pids;
    for (const std::string& e : names) {
      for (const Process& p : Peers(e)) pids.push_back(p.pid);
    }
    for (const Process& p : Processes()) {
      if (std::find(pids.begin(), pids.end(), p.parent) != pids.end()) pids.push_back(p.pid);
    }
    return pids;
  };
  auto all_gone = [&](const std::vector<pid_t>& pids) {
    return WaitUntil([&] { return std::all_of(pids.begin(), pids.end(), AllThreadsGone); },
                     kPrompt);
  };
  for (const std::string& step : steps) {
    SCOPED_TRACE(step);
    if (step == "S") {
      ASSERT_LT(Ctl("S").took, kPrompt);
    } else if (step == "E") {
      const std::vector<pid_t> pids = processes_of(executables);
      ASSERT_LT(Ctl("E").took, kPrompt);
      // The acknowledgement comes once the mutexes are free; the processes
      // end a moment later.
      ASSERT_TRUE(all_gone(pids));
    } else {
      const std::string& victim = executables[static_cast<std::size_t>(step.back() - '0')];
      const std::vector<pid_t> pids = processes_of({victim});
      for (const Process& p : peer_of(victim)) ::kill(p.pid, SIGKILL);
      ASSERT_TRUE(all_gone(pids));
    }
    const Outcome stat = Stat(links);
    const Outcome json = Stat({"--json", "KARN", "TOLV", "MOXCOM"});
    bool all = true;
    for (std::size_t i = 0; i < links.size(); ++i) {
      const std::vector<Process> alive = peer_of(executables[i]);
      all = all && alive.size() == 1;
      const std::string expected =
          alive.size() == 1 ? links[i] + std::string(7 - links[i].size() + 1, ' ') +
                                  "running, pid " + std::to_string(alive.front().pid) + " since"
                            : links[i] + std::string(7 - links[i].size() + 1, ' ') + "stopped";
      EXPECT_NE(stat.out.find(expected), std::string::npos) << expected << "\n"
                                                            << stat.out << PeerList();
      const std::string json_expected = "{\"token\":\"" + links[i] + "\",\"state\":\"" +
                                        (alive.size() == 1 ? "running\",\"detail\":true,\"pid\":" +
                                                                 std::to_string(alive.front().pid)
                                                           : std::string("stopped\""));
      EXPECT_NE(json.out.find(json_expected), std::string::npos) << json_expected << "\n"
                                                                 << json.out;
    }
    EXPECT_EQ(stat.exit_code, all ? 0 : 3) << stat.out;
    EXPECT_EQ(json.exit_code, stat.exit_code);
    EXPECT_EQ(Status()[0], all ? 'S' : 'E');
  }
}

// The object directory is removed under a running peer: the heal puts its
// record back with its mutex, so moxstat still tells who runs.
TEST_F(StatusCommand, RecordComesBackWithTheHeal) {
  WriteFile(KarnDir() / "KARN.INI", "[KARN]\ncommand = sleep 1000\n");
  ASSERT_EQ(Ctl("S").exit_code, 0);
  const Process karn = OnePeer("KARN.EXE");
  // Renamed away first: the heal may make it anew while it is removed.
  fs::rename(objects_, root_ / "objects.gone");
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(objects_ / "MOXPRG_MTX.record"); }, kPrompt));
  const std::string line = AwaitKarnLine({"running, pid " + std::to_string(karn.pid)});
  EXPECT_NE(line.find("'sleep 1000', ready since"), std::string::npos) << line;
  // The record alone deleted comes back too, as the other object files do.
  fs::remove(objects_ / "MOXPRG_MTX.record");
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(objects_ / "MOXPRG_MTX.record"); }, kPrompt));
  EXPECT_NE(Stat({"KARN"}).out.find("running, pid " + std::to_string(karn.pid)), std::string::npos);
  ASSERT_EQ(Ctl("E").exit_code, 0);
  EXPECT_NE(Stat({"KARN"}).out.find("stopped on request"), std::string::npos);
}

// The example boot unit's lines, run by hand as systemd would run them: in
// the installation root, with the unit's environment and no input, each
// ExecStart= in turn while they succeed, then ExecStartPost=. (Not as the
// unit's user: the test runs as whoever runs it.)
class BootUnit : public StatusCommand {
 protected:
  struct Unit {
    std::vector<std::string> environment;
    std::vector<std::vector<std::string>> start, post, stop;
  };

  static Unit ReadUnit() {
    Unit unit;
    std::istringstream text(support::ReadFile(UNIT_PATH));
    for (std::string line; std::getline(text, line);) {
      const std::size_t equals = line.find('=');
      if (line.empty() || line[0] == '#' || equals == std::string::npos) continue;
      const std::string key = line.substr(0, equals);
      const std::string value = line.substr(equals + 1);
      if (key == "Environment") unit.environment.push_back(value);
      std::vector<std::string> words;
      std::istringstream split(value);
      for (std::string w; split >> w;) {
        if (w == "/usr/bin/moxctrl") w = MOXCTRL_PATH;
        if (w == "/usr/bin/moxstat") w = MOXSTAT_PATH;
        words.push_back(w);
      }
      if (key == "ExecStart") unit.start.push_back(words);
      if (key == "ExecStartPost") unit.post.push_back(words);
      if (key == "ExecStop") unit.stop.push_back(words);
    }
    return unit;
  }

  Outcome Run(const Unit& unit, const std::vector<std::string>& command) const {
    std::vector<std::string> env = unit.environment;
    env.push_back("MOX_OBJECT_DIR=" + objects_.string());
    const auto started = Clock::now();
    const pid_t pid = support::SpawnRedirected(command, install_, support::EnvironmentWith(env),
                                               io_ / "unit.out", io_ / "unit.err");
    return support::Collect(pid, started, io_ / "unit.out", io_ / "unit.err", kPrompt * 4);
  }
};

TEST_F(BootUnit, FailsWhenAPeerDoesNotRunAfterTheStarts) {
  const Unit unit = ReadUnit();
  ASSERT_EQ(unit.start.size(), 4u);
  ASSERT_EQ(unit.post.size(), 1u);
  ASSERT_EQ(unit.post.front().front(), MOXSTAT_PATH);
  ASSERT_NE(std::find(unit.environment.begin(), unit.environment.end(), "MOXCTRL_TRACE=1"),
            unit.environment.end());
  struct Case {
    const char* name;
    const char* karn_ini;
    int post_exit;
    const char* said;
  };
  const Case cases[] = {
      {"good installation",         "[KARN]\ncommand = sleep 1000\n",                  0, "KARN    running, pid "},
 // A program that fails at once passes for started without a settle
  // time: the start returns at once and succeeds; the unit must not.
      {"program that ends at once", "[KARN]\ncommand = sh -c \"sleep 0.2; exit 3\"\n", 3,
       "KARN    stopped, last run pid "                                                                          },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(KarnDir() / "KARN.INI", c.karn_ini);
    for (const std::vector<std::string>& command : unit.start) {
      const Outcome o = Run(unit, command);
      ASSERT_EQ(o.exit_code, 0) << o.err;
      // The trace goes to the journal.
      EXPECT_NE(o.err.find("moxctrl "), std::string::npos) << o.err;
    }
    if (c.post_exit != 0) {
      // What the unit races against: KARN's program ends, and KARN with it.
      ASSERT_TRUE(
          WaitUntil([&] { return Peers("KARN.EXE").empty() && !KarnMutexHeld(); }, kPrompt));
    }
    const Outcome post = Run(unit, unit.post.front());
    EXPECT_EQ(post.exit_code, c.post_exit) << post.out;
    EXPECT_NE(post.out.find(c.said), std::string::npos) << post.out;
    EXPECT_EQ(std::count(post.out.begin(), post.out.end(), '\n'), 9) << post.out;
    if (c.post_exit == 0) {
      for (const std::vector<std::string>& command : unit.stop) {
        EXPECT_LT(Run(unit, command).took, kPrompt) << command.back();
      }
    } else {
      // A unit whose start failed is not stopped by its ExecStop= lines:
      // systemd ends what runs in its control group.
      support::KillAll(Processes());
    }
    ASSERT_TRUE(WaitUntil([&] { return PeersGone(); }, kPrompt)) << PeerList();
  }
}

// Usage: an unknown name is a usage error naming it; nothing is created.
TEST_F(StatusCommand, RefusesUnknownNamesAndCreatesNothing) {
  const Outcome bad = Stat({"KARN", "KRAN"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_TRUE(bad.err.starts_with("moxstat: 'KRAN' is not a peer's name")) << bad.err;
  const Outcome all = Stat({});
  EXPECT_EQ(all.exit_code, 3);
  EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '\n'), 9) << all.out;
  // No object file: moxstat probes and reads only.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(objects_, ec)) {
    ADD_FAILURE() << "moxstat left " << entry.path();
  }
  EXPECT_TRUE(AllPeers().empty());
}

// A status that does not reach its reader is one that cannot be told, in
// lines and in JSON alike: standard output is written unbuffered, so the
// failed write itself must count, not only the final flush.
TEST_F(StatusCommand, OutputThatCannotBeWrittenIsCannotTell) {
  for (const std::vector<std::string>& args : {
           std::vector<std::string>{MOXSTAT_PATH},
           std::vector<std::string>{ MOXSTAT_PATH,    "--json"}
  }) {
    SCOPED_TRACE(args.back());
    const pid_t stat = Launch(args, install_, "/dev/full", io_ / "err", objects_);
    ASSERT_GT(stat, 0);
    EXPECT_EQ(support::Reap(stat), 4) << support::ReadFile(io_ / "err");
  }
}

// A peer's program missing, or moxstat run from elsewhere than the
// installation root: a stopped peer's line says what it did not find.
TEST_F(StatusCommand, SaysWhatIsMissingForAStoppedPeer) {
  fs::remove(KarnDir() / "TOLV.EXE");
  const Outcome here = Stat({"KARN", "TOLV", "--json"});
  EXPECT_EQ(here.exit_code, 3);
  EXPECT_NE(here.out.find("\"trouble\":\"its program " +
                          (fs::canonical(KarnDir()) / "TOLV.EXE").string() + " is not there"),
            std::string::npos)
      << here.out;
  EXPECT_EQ(here.out.find("KARN.EXE is not there"), std::string::npos) << here.out;
  const Outcome elsewhere = Spawn({MOXSTAT_PATH, "KARN"}, root_);
  EXPECT_EQ(elsewhere.exit_code, 3);
  EXPECT_NE(elsewhere.out.find("KARN.EXE is not there (moxstat runs from the installation root"),
            std::string::npos)
      << elsewhere.out;
}

// When the probe cannot be made, moxstat says so and why, never stopped.
TEST_F(StatusCommand, CannotTellIsNotStopped) {
  const fs::path refused = root_ / "not-private";
  fs::create_directory(refused);
  fs::permissions(refused, fs::perms(0777));
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "lines");
    std::vector<std::string> args = {MOXSTAT_PATH, "KARN", "TOLV"};
    if (json) args.insert(args.begin() + 1, "--json");
    const Outcome o = Spawn(args, install_, refused);
    EXPECT_EQ(o.exit_code, 4) << o.out << o.err;
    EXPECT_EQ(o.out.find("stopped"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find(json ? "\"state\":\"unknown\",\"why\":\"the object directory is refused"
                              : "KARN    cannot tell: the object directory is refused"),
              std::string::npos)
        << o.out;
  }
}

// A reader racing the writer sees a whole record every time: the old one
// or the new one.
TEST(PeerRecordFile, ReaderRacingTheWriterNeverSeesHalfARecord) {
  mox::testing::ScopedTempDir dir;
  ::setenv("MOX_OBJECT_DIR", (dir.path() / "objects").c_str(), 1);
  std::atomic<bool> done = false;
  std::atomic<int> written = 0;
  std::thread writer([&] {
    PeerRecord r;
    r.pid = 4242;
    for (int i = 1; i <= 2000; ++i) {
      r.started_ms = i;
      // Lengths that differ, so a torn read would show.
      r.command = std::string(static_cast<std::size_t>(i % 300), 'x');
      EXPECT_TRUE(PlatformPeerObjects().PublishRecord("RACE_MTX", FormatPeerRecord(r)));
      written = i;
    }
    done = true;
  });
  int reads = 0;
  while (!done || reads == 0) {
    std::string text;
    const bool any_written = written > 0;
    const RecordRead read = PlatformSystemOps().ReadRecord("RACE_MTX", text);
    if (read == RecordRead::absent && !any_written) continue;
    ASSERT_EQ(read, RecordRead::found) << text;
    const std::optional<PeerRecord> r = ParsePeerRecord(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(r->command.size(), static_cast<std::size_t>(r->started_ms % 300)) << text;
    ++reads;
  }
  writer.join();
  ::unsetenv("MOX_OBJECT_DIR");
  EXPECT_GT(reads, 0);
}

// A record is read whole at any size up to the limit, and refused beyond
// it: the reader sizes its buffer by the file's size when opened, and must
// neither stop short nor take a longer file for a whole record.
TEST(PeerRecordFile, ReadsWholeRecordsUpToTheLimitAndRefusesLongerOnes) {
  mox::testing::ScopedTempDir dir;
  ::setenv("MOX_OBJECT_DIR", (dir.path() / "objects").c_str(), 1);
  // Made through the layer, so that the directory and the file are as a
  // peer leaves them; then rewritten in place at each size.
  ASSERT_TRUE(PlatformPeerObjects().PublishRecord("SIZE_MTX", "MOXREC 1\n"));
  const fs::path file = dir.path() / "objects" / "SIZE_MTX.record";
  constexpr std::size_t kMax = 8192;  // the documented limit of a record
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{175},
                                 std::size_t{4096}, kMax - 1, kMax, kMax + 1, 3 * kMax}) {
    SCOPED_TRACE(size);
    std::string written(size, 'r');
    for (std::size_t i = 0; i < size; ++i) written[i] = static_cast<char>('a' + i * 7 % 26);
    support::WriteFile(file, written);
    std::string text;
    const RecordRead read = PlatformSystemOps().ReadRecord("SIZE_MTX", text);
    if (size <= kMax) {
      ASSERT_EQ(read, RecordRead::found) << text;
      EXPECT_EQ(text, written);
    } else {
      EXPECT_EQ(read, RecordRead::refused);
      EXPECT_EQ(text, "it is longer than 8192 bytes");
    }
  }
  ::unsetenv("MOX_OBJECT_DIR");
}

}  // namespace
}  // namespace mox::e2e
