// The reference peer's own logic: its parameter files, its identity, the
// order in which it uses its named objects, the program it may run and the
// channel through which that program says it is ready. The named objects are
// a recording fake here; the real ones are exercised in e2e_test.cc.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "moxpeer/peer.h"
#include "moxpeer/peer_settings.h"
#include "moxpeer/process.h"
#include "moxpeer/readiness_posix.h"
#include "temp_dir.h"

extern char** environ;

namespace mox::moxpeer {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// --- Parameter files -------------------------------------------------------

TEST(PeerSettings, ReadsOnlyItsOwnSection) {
  const std::string text =
      "\xEF\xBB\xBF; written by a Windows editor\r\n"
      "global = ignored\r\n"
      "[PELKAR]\r\n"
      "start_delay_ms = 99\r\n"
      "unknown_here = fine, not our section\r\n"
      "\r\n"
      "[dumera]\r\n"
      "  Start_Delay_MS\t=\t250  \r\n"
      "ACK_START=No\r\n"
      "# a comment\r\n"
      "stop_delay_ms=4294967294\r\n"
      "ack_stop = YES\r\n"
      "command = sh -c \"echo a; echo b\" ; not a comment\r\n"
      "[QUILMO]\r\n"
      "ack_stop = no\r\n"
      "[DUMERA]\r\n"
      "ack_stop = no\r\n";
  const ParsedSettings parsed = ParsePeerSettings(text, "DUMERA", true);
  ASSERT_FALSE(parsed.error) << parsed.error->message;
  EXPECT_EQ(parsed.settings.start_delay_ms, 250u);
  EXPECT_FALSE(parsed.settings.ack_start);
  EXPECT_EQ(parsed.settings.stop_delay_ms, 4294967294u);
  EXPECT_FALSE(parsed.settings.ack_stop);  // the later [DUMERA] adds to the first
  EXPECT_EQ(parsed.settings.work.command, "sh -c \"echo a; echo b\" ; not a comment");
}

TEST(PeerSettings, MissingSectionOrEmptyTextGivesDefaults) {
  for (const std::string_view text : {"", "[KARN]\nstart_delay_ms = 5\n", "\n\n; only\n"}) {
    SCOPED_TRACE(text);
    const ParsedSettings parsed = ParsePeerSettings(text, "TOLV", true);
    ASSERT_FALSE(parsed.error);
    EXPECT_EQ(parsed.settings.start_delay_ms, 0u);
    EXPECT_TRUE(parsed.settings.ack_start);
    EXPECT_EQ(parsed.settings.stop_delay_ms, 0u);
    EXPECT_TRUE(parsed.settings.ack_stop);
    EXPECT_EQ(parsed.settings.work.command, "");
    EXPECT_EQ(parsed.settings.work.ready, ReadyBy::started);
    EXPECT_EQ(parsed.settings.work.output, "");
  }
}

TEST(PeerSettings, MalformedFilesNameTheLine) {
  struct Case {
    const char* name;
    const char* text;
    int line;
    const char* message_part;
  };
  const Case cases[] = {
      {"misspelt key",                              "[KARN]\nstart_dealy_ms=1\n",                      2, "unknown key 'start_dealy_ms'"},
      {"word for a delay",                          "[KARN]\nstart_delay_ms = soon\n",                 2, "whole number"                },
      {"negative delay",                            "[KARN]\nstop_delay_ms=-5\n",                      2, "whole number"                },
      {"fraction",                                  "[KARN]\nstop_delay_ms=1.5\n",                     2, "whole number"                },
      {"empty delay",                               "[KARN]\nstart_delay_ms=\n",                       2, "whole number"                },
      {"delay of forever",                          "[KARN]\nstop_delay_ms=4294967295\n",              2, "whole number"                },
      {"huge delay",                                "[KARN]\nstop_delay_ms=99999999999999999999999\n", 2, "whole number"                },
      {"1 for yes",                                 "[KARN]\nack_start=1\n",                           2, "yes or no"                   },
      {"maybe",                                     "[karn]\nack_stop = maybe\n",                      2, "yes or no"                   },
      {"unclosed header",                           "; c\n[KARN\nack_stop=no\n",                       2, "section header"              },
      {"empty header",                              "[]\n",                                            1, "section header"              },
      {"no equals sign in another section",         "[TOLV]\njust words\n",                            2, "key = value"                 },
      {"no key",                                    "[KARN]\n= 5\n",                                   2, "missing key"                 },
      {"lines counted across sections and CRLF",
       "[TOLV]\r\nbogus=1\r\n\r\n[KARN]\r\nack_stop=perhaps\r\n",                                      5, "yes or no"                   },
      {"unknown readiness",                         "[KARN]\ncommand = x\nready = soon\n",             3, "started, notify or fd:N"     },
      {"readiness on a standard stream",            "[KARN]\ncommand = x\nready = fd:2\n",             3, "fd:N"                        },
      {"readiness descriptor missing",              "[KARN]\ncommand = x\nready = fd:\n",              3, "fd:N"                        },
      {"readiness descriptor signed",               "[KARN]\ncommand = x\nready = fd:+4\n",            3, "fd:N"                        },
      {"readiness descriptor past the ceiling",     "[KARN]\ncommand = x\nready = fd:1048576\n",       3,
       "fd:N"                                                                                                                           },
      {"empty output",                              "[KARN]\ncommand = x\noutput =\n",                 3, "'output' needs a file name"  },
      {"readiness without a command",               "[KARN]\nready = notify\n",                        2, "'ready' needs a 'command'"   },
      {"output without a command, at its own line", "[KARN]\nack_stop = no\noutput = k.log\n",         3,
       "'output' needs a 'command'"                                                                                                     },
      {"the first of two keys that need a command", "[KARN]\noutput = k.log\nready = fd:4\n",          2,
       "'output' needs a 'command'"                                                                                                     },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ParsedSettings parsed = ParsePeerSettings(c.text, "KARN", true);
    ASSERT_TRUE(parsed.error);
    EXPECT_EQ(parsed.error->line, c.line);
    EXPECT_NE(parsed.error->message.find(c.message_part), std::string::npos)
        << parsed.error->message;
  }
}

TEST(PeerSettings, ReadsReadinessAndOutput) {
  struct Case {
    const char* ready;
    ReadyBy by;
    int fd;
  };
  const Case cases[] = {
      {"started",    ReadyBy::started,    -1     },
      {"Notify",     ReadyBy::notify,     -1     },
      {"fd:3",       ReadyBy::descriptor, 3      },
      {"FD:1048575", ReadyBy::descriptor, 1048575},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ready);
    const std::string text = std::string("[KARN]\nready = ") + c.ready +
                             "\noutput = logs/karn out.log ; kept\ncommand = my-daemon -f\n";
    const ParsedSettings parsed = ParsePeerSettings(text, "KARN", true);
    ASSERT_FALSE(parsed.error) << parsed.error->message;
    EXPECT_EQ(parsed.settings.work.ready, c.by);
    EXPECT_EQ(parsed.settings.work.ready_fd, c.fd);
    EXPECT_EQ(parsed.settings.work.output, "logs/karn out.log ; kept");
    EXPECT_EQ(parsed.settings.work.command, "my-daemon -f");
  }
}

// Where a program has no way to tell the peer it is ready (Windows), the
// relayed kinds are refused at their line; output stays.
TEST(PeerSettings, OnlyStartedWhereReadinessCannotBeRelayed) {
  for (const char* ready : {"notify", "fd:3"}) {
    SCOPED_TRACE(ready);
    const ParsedSettings parsed = ParsePeerSettings(
        std::string("[KARN]\ncommand = x\nready = ") + ready + "\n", "KARN", false);
    ASSERT_TRUE(parsed.error);
    EXPECT_EQ(parsed.error->line, 3);
    EXPECT_EQ(parsed.error->message, std::string("'ready = ") + ready +
                                         "' is not available on this system (only 'started' is) "
                                         "in [KARN]");
  }
  const ParsedSettings plain =
      ParsePeerSettings("[KARN]\ncommand = x\nready = started\noutput = k.log\n", "KARN", false);
  ASSERT_FALSE(plain.error) << plain.error->message;
  EXPECT_EQ(plain.settings.work.output, "k.log");
}

// --- Identity and the parameter file on disk -------------------------------

TEST(PlanPeer, KnowsThePeerByItsExecutableInAnyCase) {
  struct Case {
    const char* base_name;
    PeerId id;
  };
  const Case cases[] = {
      {"KARN.EXE",      PeerId::KARN  },
      {"karn.exe",      PeerId::KARN  },
      {"MoxGrenot.Exe", PeerId::SALVOR},
      {"MOXFUDLIN.EXE", PeerId::FUDLIN},
      {"MOXCOM.EXE",    PeerId::MOXCOM}
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base_name);
    std::ostringstream errors;
    const auto plan = PlanPeer(c.base_name, nullptr, errors);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->self->id, c.id);
    EXPECT_EQ(errors.str(), "");
  }
}

TEST(PlanPeer, RefusesAnUnknownNameInOneLine) {
  for (const char* name : {"moxpeer", "", "KARN", "SALVOR.EXE", "KARN.EXE.bak", "MOXCTRL.EXE"}) {
    SCOPED_TRACE(name);
    std::ostringstream errors;
    EXPECT_FALSE(PlanPeer(name, nullptr, errors));
    const std::string line = errors.str();
    EXPECT_NE(line.find(std::string("'") + name + "'"), std::string::npos) << line;
    EXPECT_NE(line.find("MOXGRENOT.EXE"), std::string::npos) << line;  // lists the real names
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  }
}

TEST(OwnBaseName, DropsTheDirectory) {
  struct Case {
    const char* argv0;
    const char* base;
  };
  const Case cases[] = {
      {"KARN.EXE",                                 "KARN.EXE"},
      {"/opt/x/MOX/GENERATOR/MOX/../MOX/KARN.EXE", "KARN.EXE"},
      {"..\\MOX\\TOLV.EXE",                        "TOLV.EXE"},
      {"./moxpeer",                                "moxpeer" },
      {nullptr,                                    ""        }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(OwnBaseName(c.argv0), c.base);
  }
}

class PlanPeerFile : public ::testing::Test {
 protected:
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_.path() / name, std::ios::binary) << text;
  }
  testing::ScopedTempDir dir_;
  testing::ScopedCurrentDir cwd_{dir_.path()};
};

TEST_F(PlanPeerFile, ReadsTheFileRelativeToTheCurrentDirectory) {
  Write("PORVIN.INI", "[MOXCOM]\nstart_delay_ms=1\n[TARVEX]\nstart_delay_ms=70\nack_stop=no\n");
  std::ostringstream errors;
  const auto plan = PlanPeer("TARVEX.EXE", "PORVIN.INI", errors);
  ASSERT_TRUE(plan) << errors.str();
  EXPECT_EQ(plan->settings.start_delay_ms, 70u);
  EXPECT_FALSE(plan->settings.ack_stop);
}

TEST_F(PlanPeerFile, MissingOrEmptyFileNameGivesDefaults) {
  for (const char* file : {"NOSUCH.INI", ""}) {
    SCOPED_TRACE(file);
    std::ostringstream errors;
    const auto plan = PlanPeer("KARN.EXE", file, errors);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->settings.start_delay_ms, 0u);
    EXPECT_TRUE(plan->settings.ack_stop);
    EXPECT_EQ(errors.str(), "");
  }
}

TEST_F(PlanPeerFile, MalformedFileIsOneLineWithFileAndLine) {
  Write("KARN.INI", "; demo\n[KARN]\nack_start = perhaps\n");
  std::ostringstream errors;
  EXPECT_FALSE(PlanPeer("KARN.EXE", "KARN.INI", errors));
  EXPECT_EQ(errors.str(),
            "KARN.EXE: KARN.INI:3: 'ack_start' needs yes or no, not 'perhaps' in [KARN]\n");
}

TEST_F(PlanPeerFile, UnreadableFileIsRefused) {
  fs::create_directory(dir_.path() / "DIR.INI");
  std::ostringstream errors;
  EXPECT_FALSE(PlanPeer("KARN.EXE", "DIR.INI", errors));
  EXPECT_EQ(errors.str().rfind("KARN.EXE: DIR.INI: cannot read", 0), 0u) << errors.str();
}

// --- The order of the named objects ----------------------------------------

// Records every call, from whichever thread makes it. The look at the stop
// event when the peer opens it answers `pending`. The wait for the stop
// request records itself and answers `stop` only once a call starting with
// `stop_after` has been made (at once when empty), so that the request
// comes at a chosen point of the run; it gives up after 5 s.
class RecordingPeerObjects final : public PeerObjects {
 public:
  bool start_event_exists = true;
  bool mutex_fails = false;
  ResetWait pending = ResetWait::timed_out;
  ResetWait stop = ResetWait::reset;
  std::string stop_after;

  std::vector<std::string> Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  MutexHandle HoldMutex(const char* name, bool* already_held) override {
    if (already_held != nullptr) *already_held = false;
    Record(std::string("HoldMutex ") + name + (mutex_fails ? " -> null" : ""));
    return MutexHandle{mutex_fails ? 0u : 1u};
  }
  void ReleaseMutex(MutexHandle mutex) override {
    Record("ReleaseMutex m" + std::to_string(mutex.value));
  }
  EventHandle CreateOrOpenEvent(const char* name, bool manual_reset,
                                bool initially_signalled) override {
    const EventHandle h{++events_};
    Record(std::string("CreateOrOpenEvent ") + name + " manual=" + (manual_reset ? "1" : "0") +
           " signalled=" + (initially_signalled ? "1" : "0") + " -> e" + std::to_string(h.value));
    return h;
  }
  EventHandle OpenEvent(const char* name) override {
    const EventHandle h{start_event_exists ? ++events_ : 0u};
    Record(std::string("OpenEvent ") + name + " -> " +
           (h ? "e" + std::to_string(h.value) : "null"));
    return h;
  }
  bool SetEvent(EventHandle e) override {
    Record("SetEvent e" + std::to_string(e.value));
    return true;
  }
  void CloseEvent(EventHandle e) override { Record("CloseEvent e" + std::to_string(e.value)); }
  ResetWait WaitUntilReset(EventHandle e, std::uint32_t timeout_ms) override {
    ResetWait r = pending;
    if (timeout_ms == kInfinite) {
      std::unique_lock lock(mutex_);
      const bool came = changed_.wait_for(lock, std::chrono::seconds(5), [&] {
        return stop_after.empty() ||
               std::any_of(calls_.begin(), calls_.end(),
                           [&](const std::string& c) { return c.starts_with(stop_after); });
      });
      r = came ? stop : ResetWait::failed;
    }
    Record("WaitUntilReset e" + std::to_string(e.value) + " " +
           (timeout_ms == kInfinite ? "forever" : std::to_string(timeout_ms)) + " -> " +
           (r == ResetWait::reset       ? "reset"
            : r == ResetWait::timed_out ? "timed_out"
                                        : "failed"));
    return r;
  }

 private:
  void Record(std::string call) {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(std::move(call));
    }
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  std::uintptr_t events_ = 0;
};

TEST(RunPeer, KeepsTheHandshakeInOrder) {
  struct Case {
    const char* name;
    PeerSettings settings;
    bool start_event_exists;
    ResetWait pending;
    ResetWait stop;
    const char* stop_after;
    int exit_code;
    std::vector<std::string> calls;
  };
  const PeerSettings defaults;
  PeerSettings slow_start;
  slow_start.start_delay_ms = 250;
  PeerSettings endless_start;
  endless_start.start_delay_ms = 60000;
  PeerSettings silent_start;
  silent_start.ack_start = false;
  PeerSettings silent_stop;
  silent_stop.ack_stop = false;
  const std::string open_stop = "CreateOrOpenEvent StopMoxKarnEvent manual=1 signalled=1 -> e1";
  const std::string not_pending = "WaitUntilReset e1 0 -> timed_out";

  const Case cases[] = {
      {"defaults",
       defaults,      true,
       ResetWait::timed_out,
       ResetWait::reset,
       "CloseEvent e2", 0,
       {open_stop, not_pending, "HoldMutex MOXPRG_MTX", "OpenEvent StartMoxKarnEvent -> e2",
        "SetEvent e2", "CloseEvent e2", "WaitUntilReset e1 forever -> reset", "ReleaseMutex m1",
        "SetEvent e1"}                                                                           },
      {"start delay passes before the start event is set",
       slow_start,    true,
       ResetWait::timed_out,
       ResetWait::reset,
       "CloseEvent e2", 0,
       {open_stop, not_pending, "HoldMutex MOXPRG_MTX", "OpenEvent StartMoxKarnEvent -> e2",
        "SetEvent e2", "CloseEvent e2", "WaitUntilReset e1 forever -> reset", "ReleaseMutex m1",
        "SetEvent e1"}                                                                           },
      {"stop request during the start delay cuts it short",
       endless_start, true,
       ResetWait::timed_out,
       ResetWait::reset,
       "OpenEvent",     0,
       {open_stop, not_pending, "HoldMutex MOXPRG_MTX", "OpenEvent StartMoxKarnEvent -> e2",
        "WaitUntilReset e1 forever -> reset", "CloseEvent e2", "ReleaseMutex m1", "SetEvent e1"} },
      {"started by hand: no start event",
       slow_start,    false,
       ResetWait::timed_out,
       ResetWait::reset,
       "OpenEvent",     0,
       {open_stop, not_pending, "HoldMutex MOXPRG_MTX", "OpenEvent StartMoxKarnEvent -> null",
        "WaitUntilReset e1 forever -> reset", "ReleaseMutex m1", "SetEvent e1"}                  },
      {"ack_start no",
       silent_start,  true,
       ResetWait::timed_out,
       ResetWait::reset,
       "",              0,
       {open_stop, not_pending, "HoldMutex MOXPRG_MTX", "WaitUntilReset e1 forever -> reset",
        "ReleaseMutex m1", "SetEvent e1"}                                                        },
      {"ack_stop no",
       silent_stop,   true,
       ResetWait::timed_out,
       ResetWait::reset,
       "CloseEvent e2", 0,
       {open_stop, not_pending, "HoldMutex MOXPRG_MTX", "OpenEvent StartMoxKarnEvent -> e2",
        "SetEvent e2", "CloseEvent e2", "WaitUntilReset e1 forever -> reset", "ReleaseMutex m1"} },
      {"the stop wait fails",
       defaults,      true,
       ResetWait::timed_out,
       ResetWait::failed,
       "CloseEvent e2", 1,
       {open_stop, not_pending, "HoldMutex MOXPRG_MTX", "OpenEvent StartMoxKarnEvent -> e2",
        "SetEvent e2", "CloseEvent e2", "WaitUntilReset e1 forever -> failed", "ReleaseMutex m1"}},
 // A stop issued while the peer was still being launched: answered at
  // once, nothing held, nothing started.
      {"pending stop request",
       defaults,      true,
       ResetWait::reset,
       ResetWait::reset,
       "",              0,
       {open_stop, "WaitUntilReset e1 0 -> reset", "SetEvent e1"}                                },
      {"pending stop request, ack_stop no",
       silent_stop,   true,
       ResetWait::reset,
       ResetWait::reset,
       "",              0,
       {open_stop, "WaitUntilReset e1 0 -> reset"}                                               },
      {"the look at the stop event fails",
       defaults,      true,
       ResetWait::failed,
       ResetWait::reset,
       "",              1,
       {open_stop, "WaitUntilReset e1 0 -> failed"}                                              },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingPeerObjects objects;
    objects.start_event_exists = c.start_event_exists;
    objects.pending = c.pending;
    objects.stop = c.stop;
    objects.stop_after = c.stop_after;
    std::ostringstream errors;
    const PeerPlan plan{&peer(PeerId::KARN), c.settings};
    const auto start = steady_clock::now();
    EXPECT_EQ(RunPeer(plan, objects, errors), c.exit_code);
    EXPECT_EQ(objects.Calls(), c.calls);
    EXPECT_EQ(errors.str().empty(), c.exit_code == 0) << errors.str();
    EXPECT_LT(steady_clock::now() - start, milliseconds(5000));  // the 60 s delay was cut short
  }
}

TEST(RunPeer, NoMutexMeansNoRun) {
  RecordingPeerObjects objects;
  objects.mutex_fails = true;
  std::ostringstream errors;
  EXPECT_EQ(RunPeer(PeerPlan{&peer(PeerId::FUDLIN), {}}, objects, errors), 1);
  EXPECT_EQ(objects.Calls(),
            (std::vector<std::string>{
                "CreateOrOpenEvent StopFudlinEvent manual=1 signalled=1 -> e1",
                "WaitUntilReset e1 0 -> timed_out", "HoldMutex FUDLIN_MTX -> null"}));
  EXPECT_EQ(errors.str(), "MOXFUDLIN.EXE: cannot hold mutex FUDLIN_MTX\n");
}

TEST(RunPeer, StopDelayPassesBeforeTheMutexGoes) {
  RecordingPeerObjects objects;
  PeerSettings settings;
  settings.stop_delay_ms = 200;
  std::ostringstream errors;
  const auto start = steady_clock::now();
  EXPECT_EQ(RunPeer(PeerPlan{&peer(PeerId::TOLV), settings}, objects, errors), 0);
  EXPECT_GE(steady_clock::now() - start, milliseconds(200));
  EXPECT_EQ(objects.Calls().back(), "SetEvent e1");
}

// --- The program a peer runs -----------------------------------------------

// True once `pid` has ended: gone, or a zombie nobody reaped.
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

// Waits up to 5 s for the program under test to write `file`.
void AwaitFile(const fs::path& file) {
  std::error_code ec;
  for (int i = 0; i < 500; ++i) {
    const auto size = fs::file_size(file, ec);
    if (!ec && size > 0) return;
    std::this_thread::sleep_for(milliseconds(10));
  }
}

std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

WorkPlan Command(std::string command) {
  WorkPlan work;
  work.command = std::move(command);
  return work;
}

class ChildProcessTest : public ::testing::Test {
 protected:
  std::unique_ptr<ChildProcess> Start(const WorkPlan& work) {
    std::string error;
    auto child = ChildProcess::Start(
        work, {.ready = [this] { ready_.set_value(); }, .ended = [this] { ended_.set_value(); }},
        error);
    EXPECT_TRUE(child) << error;
    return child;
  }
  std::unique_ptr<ChildProcess> Start(const std::string& command) {
    return Start(Command(command));
  }
  bool EndReported(milliseconds within) {
    return ended_future_.wait_for(within) == std::future_status::ready;
  }
  bool ReadyReported(milliseconds within) {
    return ready_future_.wait_for(within) == std::future_status::ready;
  }

  testing::ScopedTempDir dir_;
  std::promise<void> ended_;
  std::future<void> ended_future_ = ended_.get_future();
  std::promise<void> ready_;
  std::future<void> ready_future_ = ready_.get_future();
};

TEST_F(ChildProcessTest, ReportsAProgramThatEndsByItself) {
  auto child = Start("true");
  EXPECT_TRUE(EndReported(milliseconds(5000)));
}

TEST_F(ChildProcessTest, StopEndsTheProgramAndWhatItStarted) {
  const fs::path pids = dir_.path() / "pids";
  auto child = Start("sh -c \"sleep 1000 & echo $$ $! > '" + pids.string() + "'; wait\"");
  AwaitFile(pids);
  pid_t shell = 0, helper = 0;
  std::ifstream(pids) >> shell >> helper;
  ASSERT_GT(shell, 0);
  ASSERT_GT(helper, 0);
  ASSERT_FALSE(Ended(helper));

  const auto start = steady_clock::now();
  child->Stop(kChildStopGrace);
  EXPECT_LT(steady_clock::now() - start, milliseconds(5000));  // SIGTERM did it, not SIGKILL
  EXPECT_TRUE(EndReported(milliseconds(5000)));
  EXPECT_TRUE(Ended(shell));
  for (int i = 0; i < 500 && !Ended(helper); ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_TRUE(Ended(helper));
  if (!Ended(helper)) ::kill(helper, SIGKILL);  // it would hold the test's output open
}

// A helper that ignores SIGTERM is not left behind when its program obeys.
TEST_F(ChildProcessTest, StopSweepsTheProgramsGroup) {
  const fs::path pid_file = dir_.path() / "pid";
  std::string command = R"(sh -c "sh -c 'trap \"\" TERM; echo $$ > PID; exec sleep 1000' & wait")";
  command.replace(command.find("PID"), 3, pid_file.string());
  auto child = Start(command);
  AwaitFile(pid_file);
  pid_t helper = 0;
  std::ifstream(pid_file) >> helper;
  ASSERT_GT(helper, 0);
  child->Stop(kChildStopGrace);
  for (int i = 0; i < 500 && !Ended(helper); ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_TRUE(Ended(helper));
  if (!Ended(helper)) ::kill(helper, SIGKILL);
}

TEST_F(ChildProcessTest, ForcesAProgramThatIgnoresTheRequest) {
  const fs::path pid_file = dir_.path() / "pid";
  auto child =
      Start("sh -c \"trap '' TERM; echo $$ > '" + pid_file.string() + "'; exec sleep 1000\"");
  AwaitFile(pid_file);
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  const auto start = steady_clock::now();
  child->Stop(milliseconds(300));
  const auto took = steady_clock::now() - start;
  EXPECT_GE(took, milliseconds(300));
  EXPECT_LT(took, milliseconds(5000));
  EXPECT_TRUE(EndReported(milliseconds(5000)));
  EXPECT_TRUE(Ended(pid));
}

// What the program finds: its arguments, its own process group, default
// signals with none blocked (the peer blocks its stop signals), the null
// device as standard input, and no other descriptor of the peer's.
TEST_F(ChildProcessTest, ProgramStartsClean) {
  // Inheritable on purpose, and numbered above what the shell uses itself.
  const int null_device = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int stray = ::fcntl(null_device, F_DUPFD, 50);
  ::close(null_device);
  ASSERT_GE(stray, 50);
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  const fs::path out = dir_.path() / "out";
  std::string command =
      R"(sh -c "{ printf '[%s]' \"$1\" \"$2\"; echo; echo \" $(ls /proc/$$/fd | tr '\n' ' ')\"; )"
      R"(grep -E '^Sig(Blk|Ign)' /proc/$$/status; cut -d' ' -f5 /proc/$$/stat; echo $$; )"
      R"(readlink /proc/$$/fd/0; } > 'OUT'" sh "a b" c)";
  command.replace(command.find("OUT"), 3, out.string());
  auto child = Start(command);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_TRUE(EndReported(milliseconds(5000)));
  ::close(stray);
  std::istringstream text(ReadAll(out));
  std::vector<std::string> lines;
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 7u) << text.str();
  EXPECT_EQ(lines[0], "[a b][c]");
  EXPECT_EQ(lines[1].find(" " + std::to_string(stray) + " "), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2], "SigBlk:\t0000000000000000");
  EXPECT_EQ(lines[3], "SigIgn:\t0000000000000000");
  EXPECT_EQ(lines[4], lines[5]);  // leads its own process group
  EXPECT_EQ(lines[6], "/dev/null");
}

TEST_F(ChildProcessTest, OutputIsAppendedWithBothStreamsInOrder) {
  const fs::path log = dir_.path() / "work.log";
  WorkPlan work = Command("sh -c \"echo one; echo two >&2; echo three\"");
  work.output = log.string();
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    std::string error;
    std::promise<void> ended;
    auto child =
        ChildProcess::Start(work, {.ready = [] {}, .ended = [&] { ended.set_value(); }}, error);
    ASSERT_TRUE(child) << error;
    ASSERT_EQ(ended.get_future().wait_for(milliseconds(5000)), std::future_status::ready);
  }
  EXPECT_EQ(ReadAll(log), "one\ntwo\nthree\none\ntwo\nthree\n");
  EXPECT_EQ(fs::status(log).permissions(), fs::perms(0640));
}

TEST_F(ChildProcessTest, OutputFileThatCannotBeOpenedIsAnError) {
  WorkPlan work = Command("true");
  work.output = (dir_.path() / "no-such-dir" / "work.log").string();
  std::string error;
  EXPECT_FALSE(ChildProcess::Start(work, {.ready = [] {}, .ended = [] {}}, error));
  EXPECT_NE(error.find("cannot open output '" + work.output + "'"), std::string::npos) << error;
}

TEST_F(ChildProcessTest, ReadinessByDescriptorWaitsForTheNewline) {
  const fs::path go = dir_.path() / "go";
  WorkPlan work = Command("sh -c \"printf partial >&7; while [ ! -e '" + go.string() +
                          "' ]; do sleep 0.01; done; echo >&7; exec sleep 1000\"");
  work.ready = ReadyBy::descriptor;
  work.ready_fd = 7;
  auto child = Start(work);
  EXPECT_FALSE(ReadyReported(milliseconds(300)));  // no newline yet
  std::ofstream(go) << "";
  EXPECT_TRUE(ReadyReported(milliseconds(5000)));
  child->Stop(kChildStopGrace);
}

TEST_F(ChildProcessTest, ReadinessByNotifyReachesTheProgramOnly) {
  const fs::path env = dir_.path() / "env";
  WorkPlan work =
      Command("sh -c \"echo $NOTIFY_SOCKET > '" + env.string() + "'; exec sleep 1000\"");
  work.ready = ReadyBy::notify;
  ::unsetenv("NOTIFY_SOCKET");
  auto child = Start(work);
  AwaitFile(env);
  std::string address;
  std::ifstream(env) >> address;
  EXPECT_TRUE(address.starts_with("/")) << address;
  EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);  // the program's alone
  child->Stop(kChildStopGrace);
}

TEST(ChildProcess, ProgramThatCannotRunIsAnError) {
  testing::ScopedTempDir dir;
  const fs::path not_executable = dir.path() / "plain.txt";
  std::ofstream(not_executable) << "#!/bin/sh\n";
  fs::permissions(not_executable, fs::perms(0644));
  struct Case {
    const char* command;
    const char* error_part;
  };
  const Case cases[] = {
      {"/nonexistent/program --flag",      "cannot run '/nonexistent/program'"            },
      {"no-such-program-in-path-anywhere", "cannot run 'no-such-program-in-path-anywhere'"},
      {not_executable.c_str(),             "Permission denied"                            },
      {"   ",                              "empty command"                                },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    std::string error;
    EXPECT_FALSE(ChildProcess::Start(Command(c.command), {.ready = [] {}, .ended = [] {}}, error));
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
  }
}

// --- The readiness channel -------------------------------------------------

// Sends `text` as one datagram to a NOTIFY_SOCKET address ('@': abstract),
// the way a notifying program does.
bool SendNotify(const std::string& address, const std::string& text) {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  std::memcpy(to.sun_path, address.data(), std::min(address.size(), sizeof to.sun_path - 1));
  if (address.starts_with('@')) to.sun_path[0] = '\0';
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() +
                                             (address.starts_with('@') ? 0 : 1));
  const timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const bool sent = ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to),
                             length) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return sent;
}

class Announcements {
 public:
  std::function<void()> Callback() {
    return [this] {
      std::lock_guard lock(mutex_);
      ++count_;
      changed_.notify_all();
    };
  }
  // Waits up to `within` for at least `n` announcements; the count then.
  int AwaitCount(int n, milliseconds within) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, within, [&] { return count_ >= n; });
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

std::string AddressOf(const ReadinessChannel& channel) {
  const std::string& entry = channel.environment_entry();
  return entry.substr(entry.find('=') + 1);
}

// A process of another process group than this test's, to name as the
// program: datagrams from this test must then be refused.
class OtherGroup {
 public:
  OtherGroup() {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    char sleep[] = "sleep", seconds[] = "30";
    char* argv[] = {sleep, seconds, nullptr};
    if (::posix_spawnp(&pid_, "sleep", nullptr, &attr, argv, environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
  }
  ~OtherGroup() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

TEST(ReadinessChannel, NotifyCountsReadyFromTheProgramsGroupOnly) {
  for (const NotifyAddress form : {NotifyAddress::path, NotifyAddress::abstract}) {
    SCOPED_TRACE(form == NotifyAddress::path ? "path" : "abstract");
    OtherGroup other;
    ASSERT_GT(other.pid(), 0);
    std::string error;
    auto channel = ReadinessChannel::Notify(form, error);
    ASSERT_TRUE(channel) << error;
    const std::string address = AddressOf(*channel);
    EXPECT_EQ(address.starts_with('@'), form == NotifyAddress::abstract) << address;
    EXPECT_EQ(channel->program_fd(), -1);

    Announcements ready;
    channel->Relay(other.pid(), ready.Callback());
    // This test is not in the program's group: its READY=1 is dropped.
    ASSERT_TRUE(SendNotify(address, "READY=1"));
    EXPECT_EQ(ready.AwaitCount(1, milliseconds(300)), 0);
    channel.reset();

    // The same from within the program's group, among other assignments.
    channel = ReadinessChannel::Notify(form, error);
    ASSERT_TRUE(channel) << error;
    channel->Relay(::getpgrp(), ready.Callback());
    ASSERT_TRUE(SendNotify(AddressOf(*channel), "STATUS=warming up"));
    ASSERT_TRUE(SendNotify(AddressOf(*channel), "READY=10\nXREADY=1"));
    EXPECT_EQ(ready.AwaitCount(1, milliseconds(300)), 0);
    ASSERT_TRUE(SendNotify(AddressOf(*channel), "STATUS=up\nREADY=1\nMAINPID=1"));
    EXPECT_EQ(ready.AwaitCount(1, milliseconds(5000)), 1);
    ASSERT_TRUE(SendNotify(AddressOf(*channel), "READY=1"));
    EXPECT_EQ(ready.AwaitCount(2, milliseconds(300)), 1);  // announced once
  }
}

// A program that keeps notifying (a watchdog, a status) after it is ready
// must never block on a full socket.
TEST(ReadinessChannel, NotifyKeepsDrainingAfterReady) {
  std::string error;
  auto channel = ReadinessChannel::Notify(NotifyAddress::path, error);
  ASSERT_TRUE(channel) << error;
  Announcements ready;
  channel->Relay(::getpgrp(), ready.Callback());
  ASSERT_TRUE(SendNotify(AddressOf(*channel), "READY=1"));
  ASSERT_EQ(ready.AwaitCount(1, milliseconds(5000)), 1);
  for (int i = 0; i < 3000; ++i) {
    ASSERT_TRUE(SendNotify(AddressOf(*channel), "WATCHDOG=1")) << i;  // 5 s send limit
  }
}

TEST(ReadinessChannel, PathSocketAndItsDirectoryGoWithTheChannel) {
  std::string error;
  auto channel = ReadinessChannel::Notify(NotifyAddress::path, error);
  ASSERT_TRUE(channel) << error;
  const fs::path socket = AddressOf(*channel);
  EXPECT_TRUE(fs::is_socket(socket));
  EXPECT_EQ(fs::status(socket.parent_path()).permissions(), fs::perms::owner_all);
  channel.reset();
  EXPECT_FALSE(fs::exists(socket.parent_path()));
}

TEST(ReadinessChannel, DescriptorCountsTheFirstNewlineOnly) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    int announcements;
  };
  const Case cases[] = {
      {"newline alone",             {"\n"},                         1},
      {"text, then the newline",    {"starting", " still\n", "\n"}, 1},
      {"no newline before the end", {"almost"},                     0},
      {"nothing before the end",    {},                             0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    auto channel = ReadinessChannel::Descriptor(5, error);
    ASSERT_TRUE(channel) << error;
    EXPECT_EQ(channel->environment_entry(), "");
    EXPECT_EQ(channel->program_fd(), 5);
    // Stands in for the program's end of the pipe.
    const int program_end = ::fcntl(channel->program_end(), F_DUPFD_CLOEXEC, 10);
    ASSERT_GE(program_end, 0);
    Announcements ready;
    channel->Relay(::getpgrp(), ready.Callback());
    for (const std::string& w : c.writes) {
      ASSERT_EQ(::write(program_end, w.data(), w.size()), static_cast<ssize_t>(w.size()));
    }
    ::close(program_end);
    if (c.announcements > 0) ready.AwaitCount(c.announcements, milliseconds(5000));
    // The relay answers in microseconds; a further announcement would show.
    EXPECT_EQ(ready.AwaitCount(c.announcements + 1, milliseconds(200)), c.announcements);
  }
}

}  // namespace
}  // namespace mox::moxpeer
