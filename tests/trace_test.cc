// The trace wrapper around SystemOps: it passes every call and answer through
// unchanged, names events by what it saw them created as, finds the events
// never set after a time-out and says of each peer behind them whether it
// runs and where its messages went, and says where a launch directory is and
// why a launch or the status file failed. The real command with and without
// the trace is in console_test.cc.
#include "cli/tracing_system_ops.h"
#include "temp_dir.h"
#include "trace_lines.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace mox {
namespace {

// Answers from a script: which events are set, what a group wait returns,
// whether launches work, and what the backend says about event origins.
class ScriptedOps final : public SystemOps {
 public:
  bool IsPeerRunning(const char* mutex_name) override {
    probes.emplace_back(mutex_name);
    return running.contains(mutex_name);
  }

  EventHandle CreateOrOpenEvent(const char* name, bool, bool) override {
    if (failing.contains(name)) return {};
    const EventHandle h{++next_};
    handles[name] = h;
    return h;
  }

  bool ResetEvent(EventHandle event) override { return static_cast<bool>(event); }

  // The first wait is the group's; later ones look at one event each.
  WaitResult WaitForEvents(std::span<const EventHandle> events, bool, std::uint32_t) override {
    waits.push_back(events.size());
    if (waits.size() == 1) return group_result;
    return set.contains(events[0].value) ? WaitResult::all_signalled : WaitResult::timed_out;
  }

  bool Launch(const LaunchRequest&) override {
    if (launch_errno == 0) return true;
    errno = launch_errno;
    return false;
  }

  EventOrigin LastEventOrigin() const override { return origin; }

  std::set<std::string> running;
  std::set<std::string> failing;
  std::set<std::uintptr_t> set;  // handle values whose event is set
  WaitResult group_result = WaitResult::timed_out;
  int launch_errno = 0;
  EventOrigin origin = EventOrigin::unknown;
  std::map<std::string, EventHandle> handles;
  std::vector<std::size_t> waits;   // the count of every wait made
  std::vector<std::string> probes;  // every mutex probed, in order

 private:
  std::uintptr_t next_ = 0;
};

// A trace written to a temporary file, read back as its lines with the
// timestamps checked and taken off.
class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(sink_, nullptr); }
  void TearDown() override { std::fclose(sink_); }

  std::vector<std::string> Lines() {
    std::fflush(sink_);
    std::rewind(sink_);
    std::vector<std::string> lines;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, sink_) != nullptr) {
      std::string line = buffer;
      EXPECT_TRUE(!line.empty() && line.back() == '\n') << "unended: " << line;
      if (!line.empty() && line.back() == '\n') line.pop_back();
      const std::optional<std::string> text = AfterStamp(line);
      EXPECT_TRUE(text) << "no timestamp: " << line;
      lines.push_back(text.value_or(line));
    }
    return lines;
  }

  ScriptedOps inner_;
  std::FILE* sink_ = std::tmpfile();
  TracingSystemOps traced_{inner_, sink_, TracingSystemOps::Clock::now()};
};

TEST(TraceRequested, OnlyTheValueOne) {
  EXPECT_TRUE(TraceRequested("1"));
  for (const char* value : {"", "0", "11", "1 ", " 1", "yes", "true", "on"}) {
    SCOPED_TRACE(value);
    EXPECT_FALSE(TraceRequested(value));
  }
  EXPECT_FALSE(TraceRequested(nullptr));
}

// A start of Links from a directory of parameter files: KARN runs but never
// answered, TOLV answered, MOXCOM is gone; MOXCOM's section sets `output`.
TEST_F(TraceTest, TimedOutWaitNamesTheEventsNeverSetAndTheirPeers) {
  const testing::ScopedTempDir dir;
  std::ofstream(dir.path() / "KARN.INI") << "[KARN]\nstart_delay_ms = 10\n";
  std::ofstream(dir.path() / "PORVIN.INI") << "[PELKAR]\noutput = pelkar.log\n"
                                              "[MOXCOM]\n; output = not.log\n output = com.log \n";
  const std::string where = dir.path().string();
  const std::string real = std::filesystem::canonical(dir.path()).string();
  inner_.running = {"MOXPRG_MTX"};
  const EventHandle karn = traced_.CreateOrOpenEvent("StartMoxKarnEvent", true, false);
  EXPECT_TRUE(
      traced_.Launch({.file = "KARN.EXE", .parameters = "KARN.INI", .directory = where.c_str()}));
  const EventHandle tolv = traced_.CreateOrOpenEvent("StartMoxTolvEvent", true, false);
  EXPECT_TRUE(
      traced_.Launch({.file = "TOLV.EXE", .parameters = "TOLV.INI", .directory = where.c_str()}));
  const EventHandle com = traced_.CreateOrOpenEvent("StartMoxComEvent", true, false);
  EXPECT_TRUE(traced_.Launch(
      {.file = "moxcom.exe", .parameters = "PORVIN.INI", .directory = where.c_str()}));
  inner_.set = {tolv.value};  // only TOLV answered
  const EventHandle all[] = {karn, tolv, com};
  EXPECT_TRUE(inner_.probes.empty());

  EXPECT_EQ(traced_.WaitForEvents(all, true, 20000), WaitResult::timed_out);
  // One group wait, then one look at each event alone; a probe of the
  // mutex of each peer that did not answer.
  EXPECT_EQ(inner_.waits, (std::vector<std::size_t>{3, 1, 1, 1}));
  EXPECT_EQ(inner_.probes, (std::vector<std::string>{"MOXPRG_MTX", "MOXCOM_MTX"}));
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[6],
            "wait for all of 3 events (StartMoxKarnEvent, StartMoxTolvEvent, StartMoxComEvent), "
            "time-out 20000 ms");
  EXPECT_EQ(lines[7].rfind("wait: timed out after ", 0), 0u) << lines[7];
  EXPECT_EQ(lines[8], "never set: StartMoxKarnEvent, StartMoxComEvent");
  EXPECT_EQ(lines[9],
            "  StartMoxKarnEvent is KARN's (mutex MOXPRG_MTX): running (its mutex is held) but did "
            "not answer; its own messages: syslog tag KARN (journalctl -t KARN)");
  EXPECT_EQ(lines[10],
            "  StartMoxComEvent is MOXCOM's (mutex MOXCOM_MTX): not running: it ended or never "
            "started; its own messages: syslog tag MOXCOM (journalctl -t MOXCOM) and " +
                real + "/com.log");
}

// After a stop nothing was launched: the parameter file is looked for where
// a start would launch the peer, relative to the current directory. An
// event that is no peer's gets no line of its own.
TEST_F(TraceTest, StopTimedOutReadsTheParameterFileWhereAStartWouldLaunch) {
  const testing::ScopedTempDir dir;
  const testing::ScopedCurrentDir in(dir.path());
  std::filesystem::create_directories("MOX/GENERATOR/COMM");
  std::ofstream("MOX/GENERATOR/COMM/PORVIN.INI") << "[pelkar]\nOUTPUT=/var/log/pelkar.log\n";
  inner_.running = {"PELKAR_MTX"};
  const EventHandle events[] = {traced_.CreateOrOpenEvent("StopPelkarEvent", true, true),
                                traced_.CreateOrOpenEvent("StopDumeraEvent", true, true),
                                traced_.CreateOrOpenEvent("SomethingElse", true, true)};
  EXPECT_EQ(traced_.WaitForEvents(events, true, 30000), WaitResult::timed_out);
  EXPECT_EQ(inner_.probes, (std::vector<std::string>{"PELKAR_MTX", "DUMERA_MTX"}));
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[5], "never set: StopPelkarEvent, StopDumeraEvent, SomethingElse");
  EXPECT_EQ(lines[6],
            "  StopPelkarEvent is PELKAR's (mutex PELKAR_MTX): running (its mutex is held) but did "
            "not answer; its own messages: syslog tag PELKAR (journalctl -t PELKAR) and "
            "/var/log/pelkar.log");
  EXPECT_EQ(lines[7],
            "  StopDumeraEvent is DUMERA's (mutex DUMERA_MTX): not running: it ended or never "
            "started; its own messages: syslog tag DUMERA (journalctl -t DUMERA)");
}

TEST(OutputInParameterFile, OnlyTheKeyInThePeersOwnSection) {
  struct Case {
    const char* name;
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"set",                     "[TARVEX]\noutput = tarvex.log\n",                   "tarvex.log"},
      {"case of section and key", "[tarVex]\r\nOutPut=a b.log\r\n",                    "a b.log"   },
      {"blanks and tabs around",  "  [ TARVEX ]  \n\toutput\t=\t x.log \t\n",          "x.log"     },
      {"another peer's section",  "[QUILMO]\noutput = q.log\n[TARVEX]\ncommand = x\n", ""          },
      {"after the section",       "[TARVEX]\ncommand = x\n[QUILMO]\noutput = q.log\n", ""          },
      {"commented out",           "[TARVEX]\n; output = a.log\n# output = b.log\n",    ""          },
      {"before any section",      "output = a.log\n[TARVEX]\n",                        ""          },
      {"no newline at the end",   "[TARVEX]\noutput = last.log",                       "last.log"  },
      {"empty file",              "",                                                  ""          },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OutputInParameterFile(c.text, "TARVEX"), c.expected);
  }
}

TEST_F(TraceTest, WaitThatEndsOtherwiseLooksAtNoEvent) {
  for (const WaitResult result : {WaitResult::all_signalled, WaitResult::failed}) {
    SCOPED_TRACE(static_cast<int>(result));
    ScriptedOps inner;
    inner.group_result = result;
    TracingSystemOps traced(inner, sink_, TracingSystemOps::Clock::now());
    const EventHandle events[] = {traced.CreateOrOpenEvent("StopPelkarEvent", true, true),
                                  EventHandle{}};
    EXPECT_EQ(traced.WaitForEvents(events, true, 30000), result);
    EXPECT_EQ(inner.waits, (std::vector<std::size_t>{2}));
    EXPECT_TRUE(inner.probes.empty());
  }
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[1], "wait for all of 2 events (StopPelkarEvent, null handle), time-out 30000 ms");
  EXPECT_EQ(lines[2].rfind("wait: all set after ", 0), 0u) << lines[2];
  EXPECT_EQ(lines[5].rfind("wait: failed at once", 0), 0u) << lines[5];
}

TEST_F(TraceTest, EventsSayWhetherTheyExisted) {
  struct Case {
    EventOrigin origin;
    const char* name;
    const char* expected;
  };
  const Case cases[] = {
      {EventOrigin::created, "StartPelkarEvent",
       "event StartPelkarEvent (manual reset, initially not set): created, did not exist"        },
      {EventOrigin::opened,  "StopPelkarEvent",
       "event StopPelkarEvent (manual reset, initially set): opened, existed (its state is kept)"},
      {EventOrigin::unknown, "StopDumeraEvent",
       "event StopDumeraEvent (manual reset, initially set): created or opened"                  },
      {EventOrigin::created, "StopTarvexEvent",
       "event StopTarvexEvent (manual reset, initially set): could not be created or opened "
       "(null handle)"                                                                           },
  };
  inner_.failing = {"StopTarvexEvent"};
  for (const Case& c : cases) {
    inner_.origin = c.origin;
    const bool signalled = std::strncmp(c.name, "Stop", 4) == 0;
    const EventHandle h = traced_.CreateOrOpenEvent(c.name, true, signalled);
    // The caller gets the backend's handle itself.
    EXPECT_EQ(h, inner_.handles[c.name]) << c.name;
  }
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], cases[i].expected);
}

// On Linux the launch line shows the directory as the system finds it,
// beside the installation's own path.
TEST_F(TraceTest, LaunchShowsItsRequestWhereItRunsAndWhyItFailed) {
  const testing::ScopedTempDir dir;
  const testing::ScopedCurrentDir in(dir.path());
  std::filesystem::create_directories("MOX/GENERATOR/MOX");
  const std::string real = std::filesystem::canonical(dir.path()).string();
  const LaunchRequest karn{.verb = "open",
                           .file = "KARN.EXE",
                           .parameters = "KARN.INI",
                           .directory = ".\\MOX\\GENERATOR\\MOX"};
  EXPECT_TRUE(traced_.Launch(karn));
  inner_.launch_errno = ENOENT;
  const LaunchRequest salvor{.verb = "open", .file = "MOXGRENOT.EXE"};
  EXPECT_FALSE(traced_.Launch(salvor));
  inner_.launch_errno = EACCES;
  const LaunchRequest tolv{.verb = "open",
                           .file = "TOLV.EXE",
                           .parameters = "TOLV.INI",
                           .directory = "MOX\\NOWHERE\\.\\"};
  EXPECT_FALSE(traced_.Launch(tolv));
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "launch open file \"KARN.EXE\", parameters \"KARN.INI\", directory "
            "\".\\MOX\\GENERATOR\\MOX\" (" +
                real + "/MOX/GENERATOR/MOX), hidden: started");
  EXPECT_EQ(lines[1],
            "launch open file \"MOXGRENOT.EXE\", parameters none, directory none, hidden: "
            "not started: " +
                std::string(std::strerror(ENOENT)));
  EXPECT_EQ(lines[2],
            "launch open file \"TOLV.EXE\", parameters \"TOLV.INI\", directory "
            "\"MOX\\NOWHERE\\.\\\" (" +
                real + "/MOX/NOWHERE: " + std::strerror(ENOENT) +
                "), hidden: not started: " + std::strerror(EACCES));
}

TEST_F(TraceTest, ProbesAndStatusFileOutcomes) {
  inner_.running = {"PELKAR_MTX"};
  EXPECT_TRUE(traced_.IsPeerRunning("PELKAR_MTX"));
  EXPECT_FALSE(traced_.IsPeerRunning("DUMERA_MTX"));
  traced_.NoteStatusFile("MOXCTRL.DAT", StatusFileOutcome::written, 0);
  traced_.NoteStatusFile("MOXCTRL.DAT", StatusFileOutcome::not_a_regular_file, 0);
  traced_.NoteStatusFile("MOXCTRL.DAT", StatusFileOutcome::open_failed, EACCES);
  traced_.NoteStatusFile("MOXCTRL.DAT", StatusFileOutcome::write_failed, ENOSPC);
  const std::vector<std::string> expected = {
      "mutex PELKAR_MTX: present, the peer runs",
      "mutex DUMERA_MTX: absent, the peer does not run",
      "status file MOXCTRL.DAT: written",
      "status file MOXCTRL.DAT: skipped, the name is taken by something other than a regular file",
      "status file MOXCTRL.DAT: skipped, it cannot be opened for writing: " +
          std::string(std::strerror(EACCES)),
      "status file MOXCTRL.DAT: not completely written: " + std::string(std::strerror(ENOSPC)),
  };
  EXPECT_EQ(Lines(), expected);
}

}  // namespace
}  // namespace mox
