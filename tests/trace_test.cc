// The trace wrapper around SystemOps: it passes every call and answer through
// unchanged, names events by what it saw them created as, finds the events
// never set after a time-out, and says why a launch or the status file
// failed. The real command with and without the trace is in console_test.cc.
#include "cli/tracing_system_ops.h"
#include "trace_lines.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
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
  bool IsPeerRunning(const char* mutex_name) override { return running.contains(mutex_name); }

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
  std::vector<std::size_t> waits;  // the count of every wait made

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

TEST_F(TraceTest, TimedOutWaitNamesTheEventsNeverSet) {
  const EventHandle karn = traced_.CreateOrOpenEvent("StartMoxKarnEvent", true, false);
  const EventHandle tolv = traced_.CreateOrOpenEvent("StartMoxTolvEvent", true, false);
  const EventHandle com = traced_.CreateOrOpenEvent("StartMoxComEvent", true, false);
  inner_.set = {tolv.value};  // only TOLV answered
  const EventHandle all[] = {karn, tolv, com};

  EXPECT_EQ(traced_.WaitForEvents(all, true, 20000), WaitResult::timed_out);
  // One group wait, then one look at each event alone.
  EXPECT_EQ(inner_.waits, (std::vector<std::size_t>{3, 1, 1, 1}));
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[3],
            "wait for all of 3 events (StartMoxKarnEvent, StartMoxTolvEvent, StartMoxComEvent), "
            "time-out 20000 ms");
  EXPECT_EQ(lines[4].rfind("wait: timed out after ", 0), 0u) << lines[4];
  EXPECT_EQ(lines[5], "never set: StartMoxKarnEvent, StartMoxComEvent");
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

TEST_F(TraceTest, LaunchShowsItsRequestAndWhyItFailed) {
  const LaunchRequest karn{.verb = "open",
                           .file = "KARN.EXE",
                           .parameters = "KARN.INI",
                           .directory = ".\\MOX\\GENERATOR\\MOX"};
  EXPECT_TRUE(traced_.Launch(karn));
  inner_.launch_errno = ENOENT;
  const LaunchRequest salvor{.verb = "open", .file = "MOXGRENOT.EXE"};
  EXPECT_FALSE(traced_.Launch(salvor));
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "launch open file \"KARN.EXE\", parameters \"KARN.INI\", directory "
            "\".\\MOX\\GENERATOR\\MOX\", hidden: started");
  EXPECT_EQ(lines[1],
            "launch open file \"MOXGRENOT.EXE\", parameters none, directory none, hidden: "
            "not started: " +
                std::string(std::strerror(ENOENT)));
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
