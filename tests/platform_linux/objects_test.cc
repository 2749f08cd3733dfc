// Named mutexes and events across real processes, the object directory, and
// object files that are damaged or not ours.

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "platform/linux/object_layout.h"
#include "platform/peer_objects.h"
#include "platform/system_ops.h"

namespace mox {
namespace {

using test::Child;
using test::Clock;
using test::ElapsedMs;
using test::TempDir;

// Every test gets its own object directory.
class ObjectsTest : public testing::Test {
 protected:
  // tmp_ is declared before objects_, so it is built first and objects_ can be derived from it;
  // the directory itself is not made here, which is why ObjectFileTest's mkdir of the same path is
  // expected to succeed. The variable is set with overwrite on, so each test replaces whatever an
  // earlier test or the shell left.
  ObjectsTest() : objects_(tmp_ / "objects") { ::setenv("MOX_OBJECT_DIR", objects_.c_str(), 1); }
  // Unsetting keeps the per-test directory, which goes away with tmp_, from leaking into whatever
  // runs after this fixture.
  ~ObjectsTest() override { ::unsetenv("MOX_OBJECT_DIR"); }

  // The state of an event, as a zero time-out wait sees it.
  WaitResult State(EventHandle h) { return ops_.WaitForEvents({&h, 1}, true, 0); }

  // lstat rather than stat, so a symbolic link counts as present without being followed, and any
  // file type, not only a regular file, makes this true.
  bool Exists(const std::string& file) const {
    struct stat st;
    return ::lstat((objects_ + "/" + file).c_str(), &st) == 0;
  }

  // Must stay declared above objects_, whose initializer reads it.
  TempDir tmp_;
  std::string objects_;
  // Both are references to process-wide platform objects shared by every test in this process, not
  // per-test copies.
  SystemOps& ops_ = PlatformSystemOps();
  PeerObjects& peer_ = PlatformPeerObjects();
};

// With a single handle and a zero time-out, wait-all answers all_signalled for a set event and
// timed_out for a clear one, so these two values read as set and clear.
constexpr WaitResult kSignalled = WaitResult::all_signalled;
constexpr WaitResult kClear = WaitResult::timed_out;

// The ways a child stops holding an object: it exits, it is killed, or it is
// asked to and keeps running.
enum class LetGo { exits, killed, asked };
// Pairs a SCOPED_TRACE label with the way the child lets go, so a failure names the case it came
// from.
struct LetGoCase {
  const char* name;
  LetGo how;
};

// Makes `child` let go `how`; `request` is the line that asks it to.
void LetGoOf(Child& child, LetGo how, const std::string& request) {
  // An ASSERT inside this void helper returns only from LetGoOf, not from the test, so callers
  // wrap it in ASSERT_NO_FATAL_FAILURE to stop there.
  switch (how) {
    case LetGo::exits:
      child.EndAndWaitForZombie();
      break;
    case LetGo::killed:
      child.KillAndWaitForZombie();
      break;
    case LetGo::asked:
      ASSERT_EQ(child.Ask(request), "1");
      // The ping proves the release came from the request and not from the child ending, which
      // would make the asked case the same as the exits case.
      ASSERT_EQ(child.Ask("ping"), "pong") << "the child must still be running";
      break;
  }
}

// ---------------------------------------------------------------------------
// Mutexes

TEST_F(ObjectsTest, MutexHeldByAChildIsPresentUntilTheChildLetsGoOrDies) {
  // Each pass uses a fresh child, and the check at its start that the mutex is absent also catches
  // a hold leaked by the previous pass.
  for (const LetGoCase& c : {
           LetGoCase{"exits",        LetGo::exits },
           LetGoCase{"SIGKILL",      LetGo::killed},
           LetGoCase{"ReleaseMutex", LetGo::asked }
  }) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ops_.IsPeerRunning("PELKAR_MTX"));
    Child child;
    // Children answer "1" for success and "0" for failure, the convention every Ask in this file
    // relies on.
    ASSERT_EQ(child.Ask("hold PELKAR_MTX"), "1");
    EXPECT_TRUE(ops_.IsPeerRunning("PELKAR_MTX"));
    EXPECT_TRUE(ops_.IsPeerRunning("PELKAR_MTX")) << "a probe must not take the mutex away";
    // If LetGoOf failed an assertion, this stops the loop instead of checking a child that never
    // let go.
    ASSERT_NO_FATAL_FAILURE(LetGoOf(child, c.how, "release PELKAR_MTX"));
    // An ended child is not reaped yet: even as a zombie it holds nothing.
    EXPECT_FALSE(ops_.IsPeerRunning("PELKAR_MTX"));
  }
}

// Two holders of one name, a child and this process: killing one must not make the mutex look free
// while the other still holds it.
TEST_F(ObjectsTest, MutexStaysWhileAnyHolderRemains) {
  Child child;
  ASSERT_EQ(child.Ask("hold DUMERA_MTX"), "1");
  const MutexHandle mine = peer_.HoldMutex("DUMERA_MTX");
  ASSERT_TRUE(mine);
  // After the kill only this process's handle remains, so the probe must still report the mutex as
  // held.
  child.KillAndWaitForZombie();
  EXPECT_TRUE(ops_.IsPeerRunning("DUMERA_MTX"));
  peer_.ReleaseMutex(mine);
  EXPECT_FALSE(ops_.IsPeerRunning("DUMERA_MTX"));
  // The handle was already released above; the probe afterwards shows the second release brought
  // nothing back.
  peer_.ReleaseMutex(mine);  // a second release of the same handle is harmless
  EXPECT_FALSE(ops_.IsPeerRunning("DUMERA_MTX"));
}

// A holder whose file went and that has not put it back (paused here, so
// that its heal cannot run) still reads as running, and a new hold learns
// that the mutex is held: its liveness mark outlives the file. Once the
// holder dies the mark goes with it.
TEST_F(ObjectsTest, HolderWhoseFileWentStillHoldsTheMutexUntilItDies) {
  // whole_directory picks between removing only the mutex file and removing the entire object
  // directory under the stopped holder.
  struct Case {
    const char* name;
    bool whole_directory;
  };
  for (const Case& c : {
           Case{"the file deleted",      false},
           Case{"the directory removed", true }
  }) {
    SCOPED_TRACE(c.name);
    Child child;
    ASSERT_EQ(child.Ask("hold QUILMO_MTX"), "1");
    // SIGSTOP keeps the child from running anything, so it cannot put its file back before the
    // checks below.
    ASSERT_EQ(::kill(child.pid(), SIGSTOP), 0);
    if (c.whole_directory) {
      std::error_code ignored;
      // The error_code overload reports failure through `ignored` instead of throwing.
      std::filesystem::remove_all(objects_, ignored);
    } else {
      // The file name is the mutex name plus ".mutex" in the object directory.
      ASSERT_EQ(::unlink((objects_ + "/QUILMO_MTX.mutex").c_str()), 0);
    }
    EXPECT_TRUE(ops_.IsPeerRunning("QUILMO_MTX"));
    bool already_held = false;
    // The second argument is an out-flag set when another holder already had the mutex, which is
    // how a starting copy learns it is not alone.
    const MutexHandle second = peer_.HoldMutex("QUILMO_MTX", &already_held);
    ASSERT_TRUE(second);
    EXPECT_TRUE(already_held) << "a second copy would run";
    // Released before the kill so that, once the child is gone, nothing in either process still
    // holds the name.
    peer_.ReleaseMutex(second);
    child.KillAndWaitForZombie();
    EXPECT_FALSE(ops_.IsPeerRunning("QUILMO_MTX")) << "the mark outlived its holder";
    // A fresh hold after the holder died must report the mutex as not already held.
    const MutexHandle first = peer_.HoldMutex("QUILMO_MTX", &already_held);
    ASSERT_TRUE(first);
    EXPECT_FALSE(already_held);
    peer_.ReleaseMutex(first);
    EXPECT_FALSE(ops_.IsPeerRunning("QUILMO_MTX"));
  }
}

// The probe must not create a file, and a file left behind by a released hold must read as free to
// this process and to a separate child, showing no probe left a lock in place.
TEST_F(ObjectsTest, ProbeCreatesAndLocksNothing) {
  EXPECT_FALSE(ops_.IsPeerRunning("TARVEX_MTX"));
  EXPECT_FALSE(Exists("TARVEX_MTX.mutex"));
  // A file left by a holder that has gone reads as absent, and a probe
  // holds no lock that would make another probe see it.
  const MutexHandle h = peer_.HoldMutex("TARVEX_MTX");
  ASSERT_TRUE(h);
  peer_.ReleaseMutex(h);
  ASSERT_TRUE(Exists("TARVEX_MTX.mutex"));
  EXPECT_FALSE(ops_.IsPeerRunning("TARVEX_MTX"));
  Child child;
  EXPECT_EQ(child.Ask("probe TARVEX_MTX"), "0");
}

// Characters outside a plain set are written as %XX: backslash becomes %5C, space %20 and slash
// %2F, while the inner dots stay, so "Global\odd name/.." plus ".mutex" gives the three dots seen
// here.
TEST_F(ObjectsTest, NamesAreEncodedAndCaseSensitive) {
  const MutexHandle h = peer_.HoldMutex("Global\\odd name/..");
  ASSERT_TRUE(h);
  EXPECT_TRUE(Exists("Global%5Codd%20name%2F...mutex"));
  EXPECT_TRUE(ops_.IsPeerRunning("Global\\odd name/.."));
  EXPECT_FALSE(ops_.IsPeerRunning("global\\odd name/.."));
  // A leading dot is encoded as %2E, so the file does not begin with a dot.
  const MutexHandle dot = peer_.HoldMutex(".hidden");
  ASSERT_TRUE(dot);
  EXPECT_TRUE(Exists("%2Ehidden.mutex"));
  // Empty and overlong names name nothing.
  EXPECT_FALSE(peer_.HoldMutex(""));
  // The 300-character name is refused outright, with no file made.
  EXPECT_FALSE(peer_.HoldMutex(std::string(300, 'A').c_str()));
  EXPECT_FALSE(ops_.CreateOrOpenEvent("", true, true));
  peer_.ReleaseMutex(h);
  peer_.ReleaseMutex(dot);
}

// ---------------------------------------------------------------------------
// Events: creation, lifetime, handles

TEST_F(ObjectsTest, InitialStateAppliesOnlyToANewEvent) {
  // Each pass uses its own name, so the event from the first pass, never closed by the child,
  // cannot affect the second.
  for (const bool initial : {true, false}) {
    SCOPED_TRACE(initial ? "created signalled" : "created non-signalled");
    const std::string name = initial ? "StopPelkarEvent" : "StartPelkarEvent";
    // The second argument asks for manual reset and the third gives the initial state; the
    // auto-reset request at the end of BadHandlesAreRefused is refused.
    const EventHandle mine = ops_.CreateOrOpenEvent(name.c_str(), true, initial);
    ASSERT_TRUE(mine);
    EXPECT_EQ(State(mine), initial ? kSignalled : kClear);
    Child child;
    // The child asks for the opposite initial state; since this process made the event first, the
    // child must open it with its state unchanged.
    ASSERT_EQ(child.Ask("create " + name + (initial ? " 0" : " 1")), "1");
    EXPECT_EQ(child.Ask("state " + name), initial ? "all_signalled" : "timed_out")
        << "the existing event must be opened unchanged";
    // Both handles name one object.
    ASSERT_EQ(child.Ask((initial ? "reset " : "set ") + name), "1");
    EXPECT_EQ(State(mine), initial ? kClear : kSignalled);
    peer_.CloseEvent(mine);
  }
}

// The child creates the event signalled; once it lets go, a create asking for clear must get
// clear, so no state survives a holder-less event.
TEST_F(ObjectsTest, EventWhoseLastHolderEndedStartsFresh) {
  for (const LetGoCase& c : {
           LetGoCase{"exits",      LetGo::exits },
           LetGoCase{"SIGKILL",    LetGo::killed},
           LetGoCase{"CloseEvent", LetGo::asked }
  }) {
    SCOPED_TRACE(c.name);
    Child child;
    ASSERT_EQ(child.Ask("create StopDumeraEvent 1"), "1");
    ASSERT_NO_FATAL_FAILURE(LetGoOf(child, c.how, "close StopDumeraEvent"));
    EXPECT_FALSE(peer_.OpenEvent("StopDumeraEvent")) << "nobody holds it: it does not exist";
    const EventHandle fresh = ops_.CreateOrOpenEvent("StopDumeraEvent", true, false);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(State(fresh), kClear);
    peer_.CloseEvent(fresh);
  }
}

// Six children create twenty differently named events; a fresh name per round is needed because
// the children never close the earlier ones.
TEST_F(ObjectsTest, ConcurrentCreatorsAgreeOnOneEvent) {
  constexpr int kChildren = 6;
  std::vector<std::unique_ptr<Child>> children;
  for (int i = 0; i < kChildren; ++i) children.push_back(std::make_unique<Child>());
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string name = "Race" + std::to_string(round);
    // All children create at nearly the same moment, half of them asking for
    // a signalled event and half for a non-signalled one.
    for (int i = 0; i < kChildren; ++i) {
      // Send does not wait for the answer, so all six creates are in flight together before any
      // reply is read.
      children[i]->Send("create " + name + " " + std::to_string(i % 2));
    }
    // Each reply is read only after every create was sent, so this loop does not serialize the
    // race.
    for (auto& child : children) ASSERT_EQ(child->Receive(), "1");
    const std::string first = children[0]->Ask("state " + name);
    ASSERT_TRUE(first == "all_signalled" || first == "timed_out") << first;
    for (auto& child : children) EXPECT_EQ(child->Ask("state " + name), first);
    // And it is one object: a change made by one is seen by all.
    ASSERT_EQ(children[1]->Ask((first == "all_signalled" ? "reset " : "set ") + name), "1");
    for (auto& child : children) EXPECT_NE(child->Ask("state " + name), first);
  }
}

// OpenEvent must neither find nor create an event nobody holds, and no file may appear for it.
TEST_F(ObjectsTest, OpenEventFindsOnlyAHeldEvent) {
  EXPECT_FALSE(peer_.OpenEvent("StartTarvexEvent"));
  EXPECT_FALSE(Exists("StartTarvexEvent.event"));
  Child child;
  ASSERT_EQ(child.Ask("create StartTarvexEvent 0"), "1");
  const EventHandle opened = peer_.OpenEvent("StartTarvexEvent");
  ASSERT_TRUE(opened);
  EXPECT_EQ(State(opened), kClear);
  // A set through the opened handle is seen by the creating child, so opening joins the existing
  // object.
  EXPECT_TRUE(peer_.SetEvent(opened));
  EXPECT_EQ(child.Ask("state StartTarvexEvent"), "all_signalled");
  // The opened handle keeps the event alive after its creator is gone.
  child.KillAndWaitForZombie();
  // Asking for clear here still gives a signalled event, because the open handle kept the event,
  // and its state, alive after the creator died.
  const EventHandle again = ops_.CreateOrOpenEvent("StartTarvexEvent", true, false);
  EXPECT_EQ(State(again), kSignalled);
  peer_.CloseEvent(opened);
  peer_.CloseEvent(again);
}

TEST_F(ObjectsTest, BadHandlesAreRefused) {
  const EventHandle event = ops_.CreateOrOpenEvent("StopQuilmoEvent", true, true);
  ASSERT_TRUE(event);
  // A handle value offset far from the real one, to check that handles are looked up and not
  // trusted as given.
  const EventHandle made_up{event.value + 12345};
  const EventHandle null{};
  for (const EventHandle h : {null, made_up}) {
    EXPECT_FALSE(peer_.SetEvent(h));
    EXPECT_FALSE(ops_.ResetEvent(h));
    // The zero time-out keeps this call from blocking even if the handle were wrongly accepted.
    EXPECT_EQ(peer_.WaitUntilReset(h, 0), ResetWait::failed);
    peer_.CloseEvent(h);  // harmless
  }
  // Had a made-up handle been taken for the real one, the CloseEvent in the loop would have closed
  // it and this wait would fail.
  EXPECT_EQ(State(event), kSignalled) << "the made-up handle must not have closed it";
  peer_.CloseEvent(event);
  EXPECT_FALSE(peer_.SetEvent(event)) << "a closed handle is unknown";
  EXPECT_EQ(State(event), WaitResult::failed);
  // A new handle in the freed slot is not the old one.
  const EventHandle next = ops_.CreateOrOpenEvent("StopQuilmoEvent", true, false);
  ASSERT_TRUE(next);
  EXPECT_NE(next, event);
  EXPECT_FALSE(peer_.SetEvent(event));
  EXPECT_EQ(State(next), kClear);
  peer_.CloseEvent(next);
  // Only manual-reset events exist.
  EXPECT_FALSE(ops_.CreateOrOpenEvent("AutoEvent", false, false));
}

// ---------------------------------------------------------------------------
// Waits

TEST_F(ObjectsTest, WaitAllSucceedsAtOnceWhenAllAreSignalled) {
  // Three events, each created signalled, must satisfy both a finite and an infinite wait-all at
  // once.
  std::vector<EventHandle> events;
  for (int i = 0; i < 3; ++i) {
    events.push_back(ops_.CreateOrOpenEvent(("Ready" + std::to_string(i)).c_str(), true, true));
  }
  const auto start = Clock::now();
  EXPECT_EQ(ops_.WaitForEvents(events, true, 10000), kSignalled);
  EXPECT_EQ(ops_.WaitForEvents(events, true, kInfinite), kSignalled);
  // The 2-second bound only catches a wait that actually slept; it does not measure how fast it
  // returned.
  EXPECT_LT(ElapsedMs(start), 2000);
  for (const EventHandle h : events) peer_.CloseEvent(h);
}

TEST_F(ObjectsTest, WaitTimesOutOnlyAfterItsTimeOut) {
  const EventHandle set = ops_.CreateOrOpenEvent("SetOne", true, true);
  const EventHandle clear = ops_.CreateOrOpenEvent("ClearOne", true, false);
  // The span in Case views these arrays, which outlive the loop that reads them.
  const std::array<EventHandle, 2> both{set, clear};
  const std::array<EventHandle, 1> only_clear{clear};
  struct Case {
    const char* name;
    std::span<const EventHandle> events;
    bool wait_all;
    std::uint32_t timeout_ms;
  };
  // Each case must time out, and no sooner than its time-out; the zero case checks that a wait
  // that cannot be met returns at once with timed_out.
  for (const Case& c : {
           Case{"all, one clear", both,       true,  200},
           Case{"any, none set",  only_clear, false, 150},
           Case{"zero time-out",  both,       true,  0  }
  }) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    EXPECT_EQ(ops_.WaitForEvents(c.events, c.wait_all, c.timeout_ms), WaitResult::timed_out);
    const long elapsed = ElapsedMs(start);
    EXPECT_GE(elapsed, static_cast<long>(c.timeout_ms)) << "it returned before its time-out";
    EXPECT_LT(elapsed, 5000);
  }
  // Wait-any is satisfied by the one that is set.
  EXPECT_EQ(ops_.WaitForEvents(both, false, 10000), kSignalled);
  peer_.CloseEvent(set);
  peer_.CloseEvent(clear);
}

TEST_F(ObjectsTest, BadHandleListsFailAtOnce) {
  std::vector<EventHandle> many;
  // The loop runs to and including kMaxWaitEvents, so it makes one more event than a wait may
  // take.
  for (std::size_t i = 0; i <= kMaxWaitEvents; ++i) {
    many.push_back(ops_.CreateOrOpenEvent(("Many" + std::to_string(i)).c_str(), true, true));
    ASSERT_TRUE(many.back());
  }
  const EventHandle a = many[0];
  // Created and closed at once, giving a handle that was issued but is no longer valid.
  const EventHandle closed = ops_.CreateOrOpenEvent("Closed", true, true);
  peer_.CloseEvent(closed);
  struct Case {
    const char* name;
    std::vector<EventHandle> list;
  };
  // Every list mixes a good handle with one defect, so the failure must come from that defect, and
  // each must fail at once under both wait-all and wait-any.
  const Case cases[] = {
      {"empty",                     {}                      },
      {"a null handle",             {a, EventHandle{}}      },
      {"a handle never issued",     {a, EventHandle{0x7777}}},
      {"a closed handle",           {a, closed}             },
      {"a repeated handle",         {a, many[1], a}         },
      {"one more than the maximum", many                    },
  };
  for (const bool wait_all : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << (wait_all ? "all: " : "any: ") << c.name);
      const auto start = Clock::now();
      // The 20-second time-out against the 2-second bound shows the call refused the list up front
      // instead of waiting.
      EXPECT_EQ(ops_.WaitForEvents(c.list, wait_all, 20000), WaitResult::failed);
      EXPECT_LT(ElapsedMs(start), 2000);
    }
  }
  // The maximum itself is fine.
  EXPECT_EQ(ops_.WaitForEvents(std::span(many).first(kMaxWaitEvents), true, 20000), kSignalled);
  for (const EventHandle h : many) peer_.CloseEvent(h);
}

// This process makes both events clear first; each child opens one of them unchanged and sets it
// after its delay, 50 and 120 ms.
TEST_F(ObjectsTest, SetsFromOtherProcessesWakeTheWait) {
  const EventHandle a = ops_.CreateOrOpenEvent("StartSalvorEvent", true, false);
  const EventHandle b = ops_.CreateOrOpenEvent("StartFudlinEvent", true, false);
  Child salvor;
  Child fudlin;
  ASSERT_EQ(salvor.Ask("create StartSalvorEvent 0"), "1");
  ASSERT_EQ(fudlin.Ask("create StartFudlinEvent 0"), "1");
  salvor.Send("setafter StartSalvorEvent 50");
  fudlin.Send("setafter StartFudlinEvent 120");
  const std::array<EventHandle, 2> both{a, b};
  const auto start = Clock::now();
  // Wait-all returns only after the later of the two sets, here the one at 120 ms.
  EXPECT_EQ(ops_.WaitForEvents(both, true, 20000), kSignalled);
  EXPECT_LT(ElapsedMs(start), 10000);
  // The children answer once their delayed set has been done; reading it keeps the replies from
  // leaking into the next exchange.
  EXPECT_EQ(salvor.Receive(), "1");
  EXPECT_EQ(fudlin.Receive(), "1");

  // Wait-any wakes on the first set, infinite time-out included.
  ASSERT_TRUE(ops_.ResetEvent(a));
  ASSERT_TRUE(ops_.ResetEvent(b));
  fudlin.Send("setafter StartFudlinEvent 50");
  // Only the second event is set, after 50 ms; an infinite wait-any must wake on it.
  EXPECT_EQ(ops_.WaitForEvents(both, false, kInfinite), kSignalled);
  EXPECT_EQ(fudlin.Receive(), "1");
  peer_.CloseEvent(a);
  peer_.CloseEvent(b);
}

// A child sets the two events in turn for 600 ms while a 400 ms wait-all runs; since they are
// never both set, the wait must time out.
TEST_F(ObjectsTest, EventsNeverSignalledTogetherDoNotSatisfyWaitAll) {
  const EventHandle a = ops_.CreateOrOpenEvent("TurnA", true, false);
  const EventHandle b = ops_.CreateOrOpenEvent("TurnB", true, false);
  Child child;
  ASSERT_EQ(child.Ask("create TurnA 0"), "1");
  ASSERT_EQ(child.Ask("create TurnB 0"), "1");
  child.Send("alternate TurnA TurnB 600");
  const std::array<EventHandle, 2> both{a, b};
  EXPECT_EQ(ops_.WaitForEvents(both, true, 400), WaitResult::timed_out);
  // The child did take turns, many times, while the wait ran.
  EXPECT_GT(std::stol(child.Receive()), 100);
  peer_.CloseEvent(a);
  peer_.CloseEvent(b);
}

// The event starts signalled and nobody resets it, so a 150 ms wait for reset times out no sooner
// than its time-out.
TEST_F(ObjectsTest, WaitUntilResetWakesOnAResetFromAnotherProcess) {
  const EventHandle stop = ops_.CreateOrOpenEvent("StopKarnEvent", true, true);
  ASSERT_TRUE(stop);
  auto start = Clock::now();
  EXPECT_EQ(peer_.WaitUntilReset(stop, 150), ResetWait::timed_out);
  EXPECT_GE(ElapsedMs(start), 150);

  Child controller;
  ASSERT_EQ(controller.Ask("create StopKarnEvent 1"), "1");
  // The controller opens the event unchanged and resets it after 50 ms, which must end the
  // infinite wait with reset.
  controller.Send("resetafter StopKarnEvent 50");
  start = Clock::now();
  EXPECT_EQ(peer_.WaitUntilReset(stop, kInfinite), ResetWait::reset);
  EXPECT_LT(ElapsedMs(start), 10000);
  EXPECT_EQ(controller.Receive(), "1");
  // Already reset: at once.
  EXPECT_EQ(peer_.WaitUntilReset(stop, 0), ResetWait::reset);
  // The acknowledgement wakes the controller's wait.
  controller.Send("wait 20000 StopKarnEvent");
  // The controller is already waiting up to 20 s on this event; setting it here must wake that
  // wait.
  ASSERT_TRUE(peer_.SetEvent(stop));
  const std::string answer = controller.Receive();
  // The first word of the answer is the wait's result; the rest is not checked here.
  EXPECT_EQ(answer.substr(0, answer.find(' ')), "all_signalled");
  peer_.CloseEvent(stop);
}

// ---------------------------------------------------------------------------
// Changes undone at once, and changes from several threads

// True while the process sleeps in a futex wait (/proc/PID/syscall).
bool SleepsInFutex(pid_t pid) {
  // The first field of /proc/PID/syscall is the number of the system call the thread is blocked
  // in; if the file cannot be read, number stays -1 and the answer is false.
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  in >> number;
  return number == SYS_futex || number == 449 /* futex_waitv */;
}

// Until the child sleeps in its wait; false after 5 s.
bool AwaitSleeping(const Child& child) {
  // Polls every millisecond, so a slow child is given up to 5 seconds before the caller's
  // assertion fails.
  const auto start = Clock::now();
  while (!SleepsInFutex(child.pid())) {
    if (ElapsedMs(start) > 5000) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::string ResultOf(const std::string& answer) {
  // Keeps the text before the first space; with no space find returns npos and the whole answer is
  // kept.
  return answer.substr(0, answer.find(' '));
}

// Until the process is stopped by a signal; false after 5 s.
bool AwaitStopped(pid_t pid) {
  const auto start = Clock::now();
  for (;;) {
    // The third field of /proc/PID/stat is the process state, with "T" for stopped; an unreadable
    // file leaves state empty and the loop keeps polling until the 5 seconds run out.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_field, comm, state;
    in >> pid_field >> comm >> state;
    if (state == "T") return true;
    if (ElapsedMs(start) > 5000) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A set undone at once releases the wait that was pending, whether the
// waiter runs at once or only later (here: stopped while it happens, as a
// waiter on a busy machine may not run for a while).
TEST_F(ObjectsTest, SetUndoneAtOnceReleasesAPendingWaiter) {
  // Both children hold the same event, created clear, so the pulse lands on the event the waiter
  // sleeps on.
  Child waiter;
  Child pulser;
  ASSERT_EQ(waiter.Ask("create StartKarnEvent 0"), "1");
  ASSERT_EQ(pulser.Ask("create StartKarnEvent 0"), "1");
  int released = 0;
  constexpr int kTries = 20;
  for (int i = 0; i < kTries; ++i) {
    // Odd tries stop the waiter after it is asleep and before the pulse, so on wake-up it sees an
    // event already clear again.
    const bool stopped = i % 2 == 1;
    SCOPED_TRACE(testing::Message() << "try " << i << (stopped ? ", waiter stopped" : ""));
    waiter.Send("wait 10000 StartKarnEvent");
    // The pulse must come only once the waiter is asleep in its futex wait; a pulse before that
    // would test nothing.
    ASSERT_TRUE(AwaitSleeping(waiter));
    if (stopped) {
      ::kill(waiter.pid(), SIGSTOP);
      ASSERT_TRUE(AwaitStopped(waiter.pid()));
    }
    ASSERT_EQ(pulser.Ask("pulse StartKarnEvent 1 0"), "1");
    // SIGCONT lets the stopped waiter run again only after the pulse has fully undone the set.
    if (stopped) ::kill(waiter.pid(), SIGCONT);
    // The bool adds 0 or 1, so released counts the tries whose wait ended signalled; all twenty
    // must.
    released += ResultOf(waiter.Receive(20000)) == "all_signalled";
  }
  EXPECT_EQ(released, kTries);
}

// A group of three peers; two have acknowledged their stop, the first stop
// command waits for the third. A second stop command resets all three just
// after the third acknowledges: the first stop must still see the moment at
// which all three were signalled.
TEST_F(ObjectsTest, SecondStopJustAfterTheLastAcknowledgementReleasesTheFirst) {
  // Each child creates all three events, so all three processes share each object and every event
  // stays alive.
  const std::vector<std::string> names = {"StopLinksA", "StopLinksB", "StopLinksC"};
  Child first_stop;
  Child peers;
  Child second_stop;
  for (const std::string& name : names) {
    for (Child* c : {&first_stop, &peers, &second_stop}) {
      ASSERT_EQ(c->Ask("create " + name + " 0"), "1");
    }
  }
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // One command to the peers sets A and B, so at most C is missing when the first stop starts
    // waiting.
    ASSERT_EQ(peers.Ask("ops set StopLinksA set StopLinksB"), "1");
    first_stop.Send("wait 10000 StopLinksA StopLinksB StopLinksC");
    ASSERT_TRUE(AwaitSleeping(first_stop));
    // A single command sets C and at once resets all three, so the moment when all were set is
    // brief; it also leaves all three clear for the next round.
    ASSERT_EQ(peers.Ask("ops set StopLinksC reset StopLinksA reset StopLinksB reset StopLinksC"),
              "1");
    EXPECT_EQ(ResultOf(first_stop.Receive(20000)), "all_signalled");
  }
}

// Wait-all must not be satisfied by events that were each signalled while
// it waited, but never at the same time.
TEST_F(ObjectsTest, SetsUndoneInTurnNeverSatisfyWaitAll) {
  // The waiter and the other child share both events, each created clear.
  Child waiter;
  Child other;
  for (Child* c : {&waiter, &other}) {
    ASSERT_EQ(c->Ask("create TurnA 0"), "1");
    ASSERT_EQ(c->Ask("create TurnB 0"), "1");
  }
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    waiter.Send("wait 300 TurnA TurnB");
    ASSERT_TRUE(AwaitSleeping(waiter));
    // The events are set and reset in turn, never both set at once, so the 300 ms wait-all must
    // time out.
    ASSERT_EQ(other.Ask("ops set TurnA reset TurnA set TurnB reset TurnB set TurnA reset TurnA"),
              "1");
    EXPECT_EQ(ResultOf(waiter.Receive(20000)), "timed_out");
  }
}

TEST_F(ObjectsTest, ThreadsSharingAHandleNeverTurnTheCounterBack) {
  const EventHandle h = ops_.CreateOrOpenEvent("Shared", true, false);
  ASSERT_TRUE(h);
  // Watches the state word through a mapping of its own.
  const int fd = ::open((objects_ + "/Shared.event").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  void* map = ::mmap(nullptr, 64, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  ASSERT_NE(map, MAP_FAILED);
  // Byte 16 is where EventImage writes its third field, the signalled flag: the magic fills 8
  // bytes and two 4-byte fields come before it.
  auto* word = reinterpret_cast<std::uint32_t*>(static_cast<char*>(map) + 16);
  std::atomic<bool> done{false};
  long backwards = 0;
  std::thread watcher([&] {
    std::uint32_t last = std::atomic_ref<std::uint32_t>(*word).load();
    while (!done.load()) {
      const std::uint32_t now = std::atomic_ref<std::uint32_t>(*word).load();
      // The difference is read as signed, so a wrap counts as forward: last 0xFFFFFFFF and now 1
      // give +2, while last 5 and now 3 give -2, counted as backwards.
      if (static_cast<std::int32_t>(now - last) < 0) ++backwards;
      last = now;
    }
  });
  constexpr int kRounds = 100000;
  std::atomic<int> failures{0};
  auto hammer = [&] {
    for (int i = 0; i < kRounds; ++i) {
      // Eight threads each do 100000 set-then-reset pairs on one shared handle, and no single call
      // may fail.
      if (!peer_.SetEvent(h) || !ops_.ResetEvent(h)) ++failures;
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back(hammer);
  for (std::thread& t : threads) t.join();
  done = true;
  watcher.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(backwards, 0) << "the change counter went backwards";
  // Every thread asked last for non-signalled.
  EXPECT_EQ(State(h), kClear);
  // With the event clear, the low bit of the watched word must be 0, as the test expects for a
  // non-signalled event.
  EXPECT_EQ(std::atomic_ref<std::uint32_t>(*word).load() & 1u, 0u);
  // One more set after the hammering must still take effect, so the object still works.
  ASSERT_TRUE(peer_.SetEvent(h));
  EXPECT_EQ(State(h), kSignalled);
  ::munmap(map, 64);
  peer_.CloseEvent(h);
}

TEST_F(ObjectsTest, LastEventOriginTellsCreatedFromOpened) {
  const EventHandle made = ops_.CreateOrOpenEvent("Origin", true, false);
  ASSERT_TRUE(made);
  // LastEventOrigin reports on the most recent create-or-open call: created for a new event,
  // opened for an existing one.
  EXPECT_EQ(ops_.LastEventOrigin(), EventOrigin::created);
  const EventHandle joined = ops_.CreateOrOpenEvent("Origin", true, true);
  ASSERT_TRUE(joined);
  EXPECT_EQ(ops_.LastEventOrigin(), EventOrigin::opened);
  // A refused call, here an auto-reset request, makes the origin unknown rather than leaving the
  // earlier value.
  EXPECT_FALSE(ops_.CreateOrOpenEvent("Origin", false, true));
  EXPECT_EQ(ops_.LastEventOrigin(), EventOrigin::unknown);
  peer_.CloseEvent(made);
  peer_.CloseEvent(joined);
}

// ---------------------------------------------------------------------------
// The object directory. Each case runs in a fresh child, which finds the
// directory once per process and must say so exactly once on stderr.

struct DirectoryCase {
  const char* name;
  const char* reason;  // expected in the stderr line
};

// Runs each case in a child given its own MOX_OBJECT_DIR, since the directory is found once per
// process.
class ObjectDirectoryTest : public ObjectsTest {
 protected:
  // Runs the operations of a controller and a peer in a child using `dir`,
  // expecting every one to fail, and returns what it wrote to stderr.
  std::string ExpectAllFail(const std::string& dir) {
    // The environment entry given here replaces the inherited object directory for this child
    // only.
    Child child({
        {"MOX_OBJECT_DIR", dir}
    });
    EXPECT_EQ(child.Ask("probe PELKAR_MTX"), "0");
    EXPECT_EQ(child.Ask("create StopPelkarEvent 1"), "0");
    EXPECT_EQ(child.Ask("reset StopPelkarEvent"), "0");
    const std::string wait = child.Ask("wait 20000 StopPelkarEvent");
    EXPECT_EQ(wait.substr(0, wait.find(' ')), "failed");
    // The wait answer's second word is read as a number and must stay under 2000 despite the 20000
    // time-out, so a failed directory makes the wait fail at once.
    EXPECT_LT(std::stol(wait.substr(wait.find(' ') + 1)), 2000);
    EXPECT_EQ(child.Ask("hold PELKAR_MTX"), "0");
    EXPECT_EQ(child.Ask("probe PELKAR_MTX"), "0");
    child.EndAndWaitForZombie();
    // Reap gives the child's exit status, which must be 0: refusing the directory must not end the
    // child abnormally.
    EXPECT_EQ(child.Reap(), 0);
    return child.ReadStderr();
  }

  static void ExpectOneLine(const std::string& text, const std::string& dir, const char* reason) {
    ASSERT_FALSE(text.empty());
    // The only newline must be the last character, so the text is one line ending in a newline; an
    // empty text already failed above.
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "not exactly one line: " << text;
    EXPECT_NE(text.find(dir), std::string::npos) << text;
    EXPECT_NE(text.find(reason), std::string::npos) << text;
  }
};

TEST_F(ObjectDirectoryTest, IsCreatedPrivateOnFirstUseOnly) {
  const std::string dir = tmp_ / "fresh";
  ::umask(0);  // the directory must be 0700 whatever the umask
  Child child({
      {"MOX_OBJECT_DIR", dir}
  });
  ::umask(022);
  ASSERT_EQ(child.Ask("ping"), "pong");
  struct stat st;
  // Starting the child and answering a ping must not create the directory; only an object
  // operation does.
  EXPECT_NE(::lstat(dir.c_str(), &st), 0) << "nothing asked for an object yet";
  EXPECT_EQ(child.Ask("probe PELKAR_MTX"), "0");
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mode must be exactly 0700 even though the child's umask 0 would have let wider bits
  // through.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  ASSERT_EQ(child.Ask("hold PELKAR_MTX"), "1");
  // This process still uses its own directory, so the child's hold is invisible here.
  EXPECT_FALSE(ops_.IsPeerRunning("PELKAR_MTX")) << "this process uses another directory";
  child.EndAndWaitForZombie();
  // Successful use writes nothing to stderr; only a refused directory produces the one line.
  EXPECT_EQ(child.ReadStderr(), "");
}

TEST_F(ObjectDirectoryTest, UnsafeOrMissingDirectoriesAreRefusedWithOneLine) {
  const std::string real = tmp_ / "real";
  // real is a good private directory reached only through the link, and must still be empty at the
  // end.
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(real.c_str(), (tmp_ / "link").c_str()), 0);
  std::ofstream(tmp_ / "file") << "x";
  ASSERT_EQ(::mkdir((tmp_ / "group").c_str(), 0700), 0);
  // chmod sets the exact mode after mkdir, which umask does not alter.
  ASSERT_EQ(::chmod((tmp_ / "group").c_str(), 0750), 0);
  ASSERT_EQ(::mkdir((tmp_ / "others").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((tmp_ / "others").c_str(), 0701), 0);
  struct Case {
    const char* name;
    std::string dir;
    const char* reason;
  };
  const Case cases[] = {
      {"symbolic link to a good directory", tmp_ / "link",            "is a symbolic link"                 },
      {"a regular file",                    tmp_ / "file",            "is not a directory"                 },
      {"open to the group",                 tmp_ / "group",           "open to group or others (mode 0750)"},
      {"open to others",                    tmp_ / "others",          "open to group or others (mode 0701)"},
      {"parent missing",                    tmp_ / "missing/objects", "cannot be created"                  },
      {"relative path",                     "relative/objects",       "not an absolute path"               },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectOneLine(ExpectAllFail(c.dir), c.dir, c.reason);
  }
  // Nothing went through the link.
  EXPECT_EQ(::rmdir(real.c_str()), 0) << "the link's target must still be empty";
}

TEST_F(ObjectDirectoryTest, ForeignOwnerIsRefused) {
  // Giving a directory to another owner needs root, so other users skip this test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
  const std::string dir = tmp_ / "foreign";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  ExpectOneLine(ExpectAllFail(dir), dir, "is owned by uid 65534, not by uid 0");
}

// ---------------------------------------------------------------------------
// Object files that are damaged or not ours: refused, never followed, never
// a crash.

std::string EventImage(bool signalled, std::uint32_t version = platform_linux::kEventVersion) {
  // The image is 64 bytes of zeros with "MOXEVENT" in bytes 0 to 7 and three 32-bit host-order
  // fields at 8, 12 and 16: version, 1 and the signalled flag.
  std::string image(64, '\0');
  std::memcpy(image.data(), "MOXEVENT", 8);
  const std::uint32_t fields[] = {version, 1, signalled ? 1u : 0u};
  std::memcpy(image.data() + 8, fields, sizeof fields);
  return image;
}

// Creates the directory itself, so each test can put files in it before any object call.
class ObjectFileTest : public ObjectsTest {
 protected:
  // mkdir must succeed, which also shows the base fixture did not make the directory.
  ObjectFileTest() { EXPECT_EQ(::mkdir(objects_.c_str(), 0700), 0); }

  std::string PathOf(const std::string& file) const { return objects_ + "/" + file; }

  void Write(const std::string& path, const std::string& content) const {
    // Binary and truncating, so the file holds exactly `content`, empty included.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  }

  // Holds the handle byte of a file as a foreign holder would, so the
  // object counts as existing.
  int HoldLock(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_len = 1;
    EXPECT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0);
    held_.push_back(fd);
    return fd;
  }

  // Closing each descriptor drops its lock, so held objects end with the test.
  ~ObjectFileTest() override {
    for (const int fd : held_) ::close(fd);
  }

  std::vector<int> held_;
};

TEST_F(ObjectFileTest, DamagedEventFilesOfAnExistingEventAreRefused) {
  // Version 7 with an otherwise valid layout, so only the version is wrong.
  const std::string wrong_version = EventImage(true, 7);
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"empty",                     ""  },
      {          "short", std::string("MOXEVENT\x01",   9)},
      {          "wrong magic",             std::string(64, 'x')},
      {          "wrong version",              wrong_version    },
      { "too long",                      EventImage(true) + std::string(4096,                          '\0')},
  };
  // Each case gets its own name from its index, Damaged_0 to Damaged_4, so no two cases share a
  // file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("Damaged_") + std::to_string(&c - cases);
    const std::string path = PathOf(name + ".event");
    Write(path, c.content);
    // The lock makes each damaged file belong to an event that exists, so it must be refused
    // rather than replaced.
    HoldLock(path);
    EXPECT_FALSE(ops_.CreateOrOpenEvent(name.c_str(), true, true));
    EXPECT_FALSE(peer_.OpenEvent(name.c_str()));
    // The file is read back whole and must equal what was written: a refused file is left as it
    // was.
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.content)
        << "an existing object's file must not be rewritten";
  }
}

TEST_F(ObjectFileTest, HeldFileOfAnOlderProtocolIsRefusedWithItsVersion) {
  const std::string path = PathOf("StopPelkarEvent.event");
  Write(path, EventImage(true, 1));
  HoldLock(path);
  // The child gets one stderr line for this file even though both its create and its open are
  // refused.
  Child child;
  EXPECT_EQ(child.Ask("create StopPelkarEvent 1"), "0");
  EXPECT_EQ(child.Ask("open StopPelkarEvent"), "0");
  child.EndAndWaitForZombie();
  const std::string err = child.ReadStderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(
      err.find("refusing object file " + path + ": it is held but has protocol version 1, not 2\n"),
      std::string::npos)
      << err;
}

// No lock is held on this garbage file, so the event does not exist and the create may rebuild the
// file from scratch.
TEST_F(ObjectFileTest, DamagedFileOfANonExistentEventIsMadeAfresh) {
  const std::string path = PathOf("Leftover.event");
  Write(path, "garbage");
  const EventHandle h = ops_.CreateOrOpenEvent("Leftover", true, true);
  ASSERT_TRUE(h);
  EXPECT_EQ(State(h), kSignalled);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The rebuilt file has the full 64-byte size.
  EXPECT_EQ(st.st_size, 64);
  peer_.CloseEvent(h);
}

TEST_F(ObjectFileTest, ThingsThatAreNotOurFilesAreRefusedAndNotFollowed) {
  // A valid, held event and a held mutex outside the directory, reachable
  // only through links.
  const std::string outside_event = tmp_ / "outside.event";
  const std::string outside_mutex = tmp_ / "outside.mutex";
  // The outside event image is valid and both outside files are locked, so following a link would
  // find a live object.
  Write(outside_event, EventImage(true));
  Write(outside_mutex, "");
  HoldLock(outside_event);
  HoldLock(outside_mutex);
  ASSERT_EQ(::symlink(outside_event.c_str(), PathOf("Sym.event").c_str()), 0);
  ASSERT_EQ(::symlink(outside_mutex.c_str(), PathOf("Sym.mutex").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", PathOf("Dangling.event").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", PathOf("Dangling.mutex").c_str()), 0);
  // Hard links share the outside files' inode, so they are held and valid too, yet must still be
  // refused.
  ASSERT_EQ(::link(outside_event.c_str(), PathOf("Linked.event").c_str()), 0);
  ASSERT_EQ(::link(outside_mutex.c_str(), PathOf("Linked.mutex").c_str()), 0);
  ASSERT_EQ(::mkdir(PathOf("Dir.event").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(PathOf("Dir.mutex").c_str(), 0700), 0);
  // Opening a FIFO for reading can block until a writer appears, which the time bound below would
  // catch.
  ASSERT_EQ(::mkfifo(PathOf("Fifo.event").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(PathOf("Fifo.mutex").c_str(), 0600), 0);
  for (const char* name : {"Sym", "Dangling", "Linked", "Dir", "Fifo"}) {
    SCOPED_TRACE(name);
    const auto start = Clock::now();
    EXPECT_FALSE(ops_.CreateOrOpenEvent(name, true, false));
    EXPECT_FALSE(peer_.OpenEvent(name));
    EXPECT_FALSE(ops_.IsPeerRunning(name));
    EXPECT_FALSE(peer_.HoldMutex(name));
    EXPECT_LT(ElapsedMs(start), 2000) << "nothing may block on a FIFO";
  }
  struct stat st;
  // The dangling link must still be a link, not replaced by a regular file.
  EXPECT_EQ(::lstat(PathOf("Dangling.event").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // "nowhere" is relative, so following the link to create would have made objects_/nowhere; its
  // absence shows no link was followed.
  EXPECT_NE(::lstat(PathOf("nowhere").c_str(), &st), 0) << "a link was followed";
}

TEST_F(ObjectFileTest, FilesOfAnotherOwnerAreRefused) {
  // Giving files to another owner needs root, so other users skip this test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  const std::string event = PathOf("Foreign.event");
  const std::string mutex = PathOf("Foreign.mutex");
  Write(event, EventImage(true));
  Write(mutex, "");
  ASSERT_EQ(::chown(event.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(mutex.c_str(), 65534, 65534), 0);
  // Both files are held and the event image is valid, so only their owner makes them wrong; all
  // four operations must refuse them.
  HoldLock(event);
  HoldLock(mutex);
  EXPECT_FALSE(ops_.CreateOrOpenEvent("Foreign", true, false));
  EXPECT_FALSE(peer_.OpenEvent("Foreign"));
  EXPECT_FALSE(ops_.IsPeerRunning("Foreign"));
  EXPECT_FALSE(peer_.HoldMutex("Foreign"));
}

}  // namespace
}  // namespace mox
