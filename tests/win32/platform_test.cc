// The Win32 backend of SystemOps and PeerObjects, against the real kernel
// and shell. Object names carry this process's id, so runs never share
// objects with each other or with an installation.
//
// The executable doubles as the program that Launch starts: with
// MOX_LAUNCH_RECORD set it writes what it was started with to that file and
// ends.
#include "platform/windows_api.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/peer_objects.h"
#include "platform/system_ops.h"
#include "win32_test_util.h"

namespace mox {
namespace {

using win32test::Folded;
using win32test::NowMs;

constexpr const char* kRecordVariable = "MOX_LAUNCH_RECORD";

// Child side: current directory, command line and show command, one a line.
int RecordLaunch(const char* record_path) {
  char directory[MAX_PATH * 2];
  ::GetCurrentDirectoryA(sizeof directory, directory);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  ::GetStartupInfoA(&startup);
  const int show = (startup.dwFlags & STARTF_USESHOWWINDOW) ? startup.wShowWindow : -1;

  // Written aside and renamed, so the test never reads half a record.
  const std::string partial = std::string(record_path) + ".part";
  {
    std::ofstream out(partial, std::ios::binary);
    out << directory << '\n' << ::GetCommandLineA() << '\n' << show << '\n';
  }
  return ::MoveFileExA(partial.c_str(), record_path, MOVEFILE_REPLACE_EXISTING) ? 0 : 1;
}

HANDLE Raw(EventHandle event) {
  return reinterpret_cast<HANDLE>(event.value);
}

bool IsSignalled(EventHandle event) {
  return ::WaitForSingleObject(Raw(event), 0) == WAIT_OBJECT_0;
}

class Win32Platform : public ::testing::Test {
 protected:
  // A name no other process uses.
  static std::string Name(const std::string& what) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return "MoxPlatformTest." + std::to_string(::GetCurrentProcessId()) + "." + info->name() + "." +
           what;
  }

  SystemOps& ops_ = PlatformSystemOps();
  PeerObjects& peer_ = PlatformPeerObjects();
};

TEST_F(Win32Platform, ProbeSeesAMutexWhileAPeerHoldsIt) {
  const std::string name = Name("running");
  EXPECT_FALSE(ops_.IsPeerRunning(name.c_str()));

  const MutexHandle held = peer_.HoldMutex(name.c_str());
  ASSERT_TRUE(held);
  EXPECT_TRUE(ops_.IsPeerRunning(name.c_str()));
  peer_.ReleaseMutex(held);
}

TEST_F(Win32Platform, ReleasedMutexIsGone) {
  // Probed only after the release: a probe keeps its handle, and with it the
  // mutex, until the process ends.
  const std::string name = Name("released");
  const MutexHandle held = peer_.HoldMutex(name.c_str());
  ASSERT_TRUE(held);
  peer_.ReleaseMutex(held);
  EXPECT_FALSE(ops_.IsPeerRunning(name.c_str()));
}

// A controller's probe keeps its handle, and with it the mutex, until the
// controller ends. A peer started in that moment is not a second copy: only
// a live holder makes one, whether it let go properly or ended holding.
TEST_F(Win32Platform, HoldIsRefusedOnlyByALiveHolderNotByAProbesHandle) {
  // Holds the mutex on a thread of its own and lets go again: whether that
  // holder was told of another.
  auto told_of_another_holder = [this](const std::string& name) {
    bool already_held = false;
    std::thread([&] {
      const MutexHandle held = peer_.HoldMutex(name.c_str(), &already_held);
      EXPECT_TRUE(held);
      peer_.ReleaseMutex(held);
    }).join();
    return already_held;
  };
  for (const bool lets_go : {true, false}) {
    SCOPED_TRACE(lets_go ? "the first holder let go" : "the first holder ended holding");
    const std::string name = Name(lets_go ? "let-go" : "abandoned");
    HANDLE holding = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE done = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    bool first_already_held = true;
    // The first holder, on a thread of its own as a peer's main thread.
    std::thread first([&] {
      const MutexHandle held = peer_.HoldMutex(name.c_str(), &first_already_held);
      ::SetEvent(holding);
      ::WaitForSingleObject(done, INFINITE);
      if (lets_go) peer_.ReleaseMutex(held);
      // Otherwise the handle stays open and its owner thread ends: abandoned.
    });
    const bool first_holds = ::WaitForSingleObject(holding, 10000) == WAIT_OBJECT_0;
    EXPECT_TRUE(first_holds);
    if (first_holds) {
      EXPECT_FALSE(first_already_held);
      EXPECT_TRUE(ops_.IsPeerRunning(name.c_str()));  // the probe's handle stays open
      // While the first holds, a second is told so, on any other thread.
      EXPECT_TRUE(told_of_another_holder(name));
    }
    ::SetEvent(done);
    first.join();
    // The probe's handle keeps the mutex; the next peer holds it all the same.
    if (first_holds) {
      EXPECT_FALSE(told_of_another_holder(name));
    }
    ::CloseHandle(holding);
    ::CloseHandle(done);
  }
}

TEST_F(Win32Platform, CreateOrOpenEventAppliesTheInitialStateOnlyToANewEvent) {
  struct Case {
    const char* name;
    bool first_initial;
    bool second_initial;
  };
  const std::array<Case, 4> cases{
      {
       {"new signalled", true, true},
       {"new non-signalled", false, false},
       {"existing signalled stays signalled", true, false},
       {"existing non-signalled stays non-signalled", false, true},
       }
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = Name(std::to_string(++n));
    const EventHandle first = ops_.CreateOrOpenEvent(name.c_str(), true, c.first_initial);
    ASSERT_TRUE(first);
    EXPECT_EQ(IsSignalled(first), c.first_initial);
    const EventHandle second = ops_.CreateOrOpenEvent(name.c_str(), true, c.second_initial);
    ASSERT_TRUE(second);
    EXPECT_EQ(IsSignalled(second), c.first_initial);

    // One object behind both handles.
    ASSERT_TRUE(::SetEvent(Raw(first)));
    EXPECT_TRUE(IsSignalled(second));
    EXPECT_TRUE(ops_.ResetEvent(second));
    EXPECT_FALSE(IsSignalled(first));
  }
}

TEST_F(Win32Platform, ManualResetEventStaysSignalledAfterAWait) {
  const EventHandle event = ops_.CreateOrOpenEvent(Name("manual").c_str(), true, true);
  ASSERT_TRUE(event);
  EXPECT_TRUE(IsSignalled(event));
  EXPECT_TRUE(IsSignalled(event));
}

TEST_F(Win32Platform, ResetEventFailsOnTheNullHandle) {
  EXPECT_FALSE(ops_.ResetEvent(EventHandle{}));
}

TEST_F(Win32Platform, WaitForEventsReportsHowItEnded) {
  const EventHandle on1 = ops_.CreateOrOpenEvent(Name("on1").c_str(), true, true);
  const EventHandle on2 = ops_.CreateOrOpenEvent(Name("on2").c_str(), true, true);
  const EventHandle off = ops_.CreateOrOpenEvent(Name("off").c_str(), true, false);
  ASSERT_TRUE(on1 && on2 && off);

  struct Case {
    const char* name;
    std::vector<EventHandle> events;
    bool wait_all;
    std::uint32_t timeout_ms;
    WaitResult expected;
  };
  // A null slot is an event that could not be made: the wait fails at once.
  const std::vector<Case> cases{
      {"all signalled",         {on1, on2},                true,  30000, WaitResult::all_signalled},
      {"one not signalled",     {on1, off},                true,  50,    WaitResult::timed_out    },
      {"any of them signalled", {off, on2},                false, 30000, WaitResult::all_signalled},
      {"null handle",           {on1, EventHandle{}, on2}, true,  30000, WaitResult::failed       },
      {"no handles",            {},                        true,  30000, WaitResult::failed       },
      {"the same handle twice", {on1, on1},                true,  30000, WaitResult::failed       },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t start = NowMs();
    EXPECT_EQ(ops_.WaitForEvents(c.events, c.wait_all, c.timeout_ms), c.expected);
    EXPECT_LT(NowMs() - start, 5000u);
  }
}

TEST_F(Win32Platform, WaitForEventsWakesWhenTheLastEventIsSet) {
  const EventHandle a = ops_.CreateOrOpenEvent(Name("a").c_str(), true, false);
  const EventHandle b = ops_.CreateOrOpenEvent(Name("b").c_str(), true, false);
  ASSERT_TRUE(a && b);
  std::thread setter([&] {
    ::SetEvent(Raw(b));
    ::Sleep(100);
    ::SetEvent(Raw(a));
  });
  const std::array<EventHandle, 2> both{a, b};
  const std::uint64_t start = NowMs();
  EXPECT_EQ(ops_.WaitForEvents(both, true, 30000), WaitResult::all_signalled);
  EXPECT_LT(NowMs() - start, 5000u);
  setter.join();
}

// Launches this executable in record mode and returns its record.
class Win32Launch : public Win32Platform {
 protected:
  void SetUp() override {
    static int serial = 0;
    dir_ =
        std::filesystem::temp_directory_path() /
        ("mox-launch-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++serial));
    std::filesystem::create_directories(dir_ / "work");
    self_ = win32test::SelfPath();
  }
  void TearDown() override {
    // A launched program may still be ending, with its current directory
    // in here; Windows removes no directory that is some process's current.
    std::error_code error;
    for (int tries = 0; tries < 50; ++tries) {
      std::filesystem::remove_all(dir_, error);
      if (!error) break;
      ::Sleep(20);
    }
  }

  // Empty when the launched program wrote nothing within 30 s.
  std::array<std::string, 3> LaunchAndRead(const LaunchRequest& request, bool& launched) {
    const std::string record = (dir_ / "record.txt").string();
    ::SetEnvironmentVariableA(kRecordVariable, record.c_str());
    launched = ops_.Launch(request);
    ::SetEnvironmentVariableA(kRecordVariable, nullptr);

    // The record is renamed into place whole, but under Wine a reader can
    // still find it not yet readable for a moment: read until all three
    // lines are there.
    std::array<std::string, 3> lines;
    win32test::WaitUntil(
        [&] {
          std::ifstream in(record, std::ios::binary);
          for (std::string& line : lines) {
            line.clear();
            std::getline(in, line);
          }
          return !lines[2].empty();
        },
        30000);
    std::filesystem::remove(record);
    return lines;
  }

  std::filesystem::path dir_;
  std::string self_;
};

TEST_F(Win32Launch, StartsTheProgramHiddenWithItsParametersAndDirectory) {
  const std::string work = (dir_ / "work").string();
  struct Case {
    const char* name;
    const char* parameters;
    const char* directory;
    std::string expected_directory;
    std::string expected_parameters;
  };
  char here[MAX_PATH * 2];
  ::GetCurrentDirectoryA(sizeof here, here);
  const std::vector<Case> cases{
      {"parameters and directory",   "PORVIN.INI", work.c_str(), work, "PORVIN.INI"},
      {"no parameters",              nullptr,      work.c_str(), work, ""          },
      {"no directory: the caller's", "KARN.INI",   nullptr,      here, "KARN.INI"  },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchRequest request;
    request.file = self_.c_str();
    request.parameters = c.parameters;
    request.directory = c.directory;
    bool launched = false;
    const auto [directory, command_line, show] = LaunchAndRead(request, launched);
    EXPECT_TRUE(launched);
    ASSERT_FALSE(command_line.empty()) << "the launched program wrote no record";
    std::string expected_dir = c.expected_directory;
    if (directory.size() == expected_dir.size() + 1) expected_dir += '\\';
    EXPECT_EQ(Folded(directory), Folded(expected_dir));
    EXPECT_EQ(win32test::ParametersOf(command_line), c.expected_parameters);
    EXPECT_EQ(show, std::to_string(SW_HIDE));
  }
}

TEST_F(Win32Launch, ReportsAProgramThatIsNotThere) {
  LaunchRequest request;
  const std::string directory = dir_.string();
  request.file = "NO-SUCH-PEER.EXE";
  request.directory = directory.c_str();
  EXPECT_FALSE(ops_.Launch(request));
}

TEST_F(Win32Platform, OpenEventFindsOnlyAnExistingEvent) {
  const std::string name = Name("start");
  EXPECT_FALSE(peer_.OpenEvent(name.c_str()));

  const EventHandle made = ops_.CreateOrOpenEvent(name.c_str(), true, false);
  ASSERT_TRUE(made);
  const EventHandle opened = peer_.OpenEvent(name.c_str());
  ASSERT_TRUE(opened);
  EXPECT_TRUE(peer_.SetEvent(opened));
  EXPECT_TRUE(IsSignalled(made));
  peer_.CloseEvent(opened);
}

TEST_F(Win32Platform, EventVanishesWithItsLastHandle) {
  const std::string name = Name("stop");
  const EventHandle event = peer_.CreateOrOpenEvent(name.c_str(), true, true);
  ASSERT_TRUE(event);
  peer_.CloseEvent(event);
  EXPECT_FALSE(peer_.OpenEvent(name.c_str()));
}

TEST_F(Win32Platform, SetEventFailsOnTheNullHandle) {
  EXPECT_FALSE(peer_.SetEvent(EventHandle{}));
}

TEST_F(Win32Platform, WaitUntilResetReturnsAtOnceOnAResetEvent) {
  const EventHandle event = peer_.CreateOrOpenEvent(Name("stop").c_str(), true, false);
  ASSERT_TRUE(event);
  const std::uint64_t start = NowMs();
  EXPECT_EQ(peer_.WaitUntilReset(event, kInfinite), ResetWait::reset);
  EXPECT_LT(NowMs() - start, 5000u);
}

TEST_F(Win32Platform, WaitUntilResetTimesOutWhileSignalled) {
  const EventHandle event = peer_.CreateOrOpenEvent(Name("stop").c_str(), true, true);
  ASSERT_TRUE(event);
  const std::uint64_t start = NowMs();
  EXPECT_EQ(peer_.WaitUntilReset(event, 120), ResetWait::timed_out);
  // Ticks are coarse; a wait that returned early would be far below this.
  EXPECT_GE(NowMs() - start, 90u);
  EXPECT_TRUE(IsSignalled(event));
}

TEST_F(Win32Platform, WaitUntilResetWakesOnTheControllersReset) {
  const std::string name = Name("stop");
  const EventHandle peer_side = peer_.CreateOrOpenEvent(name.c_str(), true, true);
  ASSERT_TRUE(peer_side);
  const EventHandle controller_side = ops_.CreateOrOpenEvent(name.c_str(), true, true);
  ASSERT_TRUE(controller_side);
  std::thread controller([&] {
    ::Sleep(100);
    EXPECT_TRUE(ops_.ResetEvent(controller_side));
  });
  const std::uint64_t start = NowMs();
  EXPECT_EQ(peer_.WaitUntilReset(peer_side, kInfinite), ResetWait::reset);
  EXPECT_LT(NowMs() - start, 5000u);
  controller.join();
}

// The stop bell: the peer makes "<stop event>Bell" before its first look;
// the controller rings it after a reset when it exists, and never makes it.
class StopBell : public Win32Platform {
 protected:
  std::string BellName() const { return stop_name_ + "Bell"; }
  bool BellExists() const {
    const HANDLE bell = ::OpenEventA(SYNCHRONIZE, FALSE, BellName().c_str());
    if (bell != nullptr) ::CloseHandle(bell);
    return bell != nullptr;
  }
  // The peer's side: its stop event, signalled, and its first look.
  EventHandle PeerLooks() {
    const EventHandle stop = peer_.CreateOrOpenEvent(stop_name_.c_str(), true, true);
    EXPECT_TRUE(stop);
    EXPECT_EQ(peer_.WaitUntilReset(stop, 0), ResetWait::timed_out);
    return stop;
  }
  std::string Note() const {
    const char* note = ops_.LastResetNote();
    return note != nullptr ? note : "(none)";
  }

  std::string stop_name_ = Name("stop");
};

TEST_F(StopBell, ControllerRingsTheBellThePeerMadeBeforeItsFirstLook) {
  const EventHandle stop = PeerLooks();
  EXPECT_TRUE(BellExists());
  std::thread waiter([&] { EXPECT_EQ(peer_.WaitUntilReset(stop, kInfinite), ResetWait::reset); });
  const EventHandle controller = ops_.CreateOrOpenEvent(stop_name_.c_str(), true, true);
  ASSERT_TRUE(controller);
  EXPECT_TRUE(ops_.ResetEvent(controller));
  EXPECT_EQ(Note(), "its bell rung");
  waiter.join();
  peer_.CloseEvent(stop);
  EXPECT_FALSE(BellExists()) << "the bell outlived its stop event";
}

// A controller that only resets: the peer's fallback look finds the reset.
TEST_F(StopBell, PeerSeesAResetWithoutARing) {
  const EventHandle stop = PeerLooks();
  std::thread controller([&] {
    const HANDLE raw = ::OpenEventA(EVENT_MODIFY_STATE, FALSE, stop_name_.c_str());
    EXPECT_NE(raw, nullptr);
    EXPECT_TRUE(::ResetEvent(raw));
    ::CloseHandle(raw);
  });
  const std::uint64_t start = NowMs();
  EXPECT_EQ(peer_.WaitUntilReset(stop, kInfinite), ResetWait::reset);
  EXPECT_LT(NowMs() - start, 30000u);
  controller.join();
  peer_.CloseEvent(stop);
}

// A stop requested before the peer made its bell: nothing to ring, and the
// controller makes none; the peer's first look finds the reset.
TEST_F(StopBell, StopBeforeThePeerLookedIsSeenAtTheFirstLook) {
  const EventHandle controller = ops_.CreateOrOpenEvent(stop_name_.c_str(), true, true);
  ASSERT_TRUE(controller);
  EXPECT_TRUE(ops_.ResetEvent(controller));
  EXPECT_NE(Note().find("no bell"), std::string::npos) << Note();
  EXPECT_FALSE(BellExists()) << "the controller made the bell";

  const EventHandle stop = peer_.CreateOrOpenEvent(stop_name_.c_str(), true, true);
  ASSERT_TRUE(stop);
  EXPECT_EQ(peer_.WaitUntilReset(stop, 0), ResetWait::reset);
  peer_.CloseEvent(stop);
}

// Rings from two controllers, and rings with no reset: each only makes the
// peer look; only the reset ends its wait.
TEST_F(StopBell, ExtraRingsOnlyMakeThePeerLook) {
  const EventHandle stop = PeerLooks();
  const HANDLE bell = ::OpenEventA(EVENT_MODIFY_STATE, FALSE, BellName().c_str());
  ASSERT_NE(bell, nullptr);
  EXPECT_TRUE(::SetEvent(bell));
  EXPECT_TRUE(::SetEvent(bell));
  EXPECT_EQ(peer_.WaitUntilReset(stop, 300), ResetWait::timed_out);

  std::thread waiter([&] { EXPECT_EQ(peer_.WaitUntilReset(stop, kInfinite), ResetWait::reset); });
  const EventHandle first = ops_.CreateOrOpenEvent(stop_name_.c_str(), true, true);
  ASSERT_TRUE(first);
  EXPECT_TRUE(ops_.ResetEvent(first));
  EXPECT_EQ(Note(), "its bell rung");
  // The second controller: its own reset and ring, by the raw calls.
  const HANDLE second = ::OpenEventA(EVENT_MODIFY_STATE, FALSE, stop_name_.c_str());
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(::ResetEvent(second));
  EXPECT_TRUE(::SetEvent(bell));
  waiter.join();
  ::CloseHandle(second);
  ::CloseHandle(bell);
  peer_.CloseEvent(stop);
}

// Another process's object under the bell's name is never listened on: the
// peer looks as often as without a bell and still sees the reset.
TEST_F(StopBell, PeerDoesNotUseABellItDidNotMake) {
  const HANDLE squatter = ::CreateEventA(nullptr, FALSE, FALSE, BellName().c_str());
  ASSERT_NE(squatter, nullptr);
  const EventHandle stop = PeerLooks();
  std::thread waiter([&] { EXPECT_EQ(peer_.WaitUntilReset(stop, kInfinite), ResetWait::reset); });
  const HANDLE raw = ::OpenEventA(EVENT_MODIFY_STATE, FALSE, stop_name_.c_str());
  ASSERT_NE(raw, nullptr);
  EXPECT_TRUE(::ResetEvent(raw));
  waiter.join();
  ::CloseHandle(raw);
  ::CloseHandle(squatter);
  peer_.CloseEvent(stop);
}

TEST_F(Win32Platform, WaitUntilResetFailsOnTheNullHandle) {
  EXPECT_EQ(peer_.WaitUntilReset(EventHandle{}, kInfinite), ResetWait::failed);
}

// The peer's record: published by the peer beside nothing but its mutex's
// name, read by the status command of the same user in the same session.
// Each test gives the process a folder of its own as %LOCALAPPDATA%.
class Win32Record : public Win32Platform {
 protected:
  void SetUp() override {
    base_ = std::filesystem::temp_directory_path() /
            ("moxrecord-" + std::to_string(::GetCurrentProcessId()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(base_);
    std::filesystem::create_directories(base_ / "user");
    user_.emplace(L"LOCALAPPDATA", (base_ / "user").wstring().c_str());
  }
  void TearDown() override {
    user_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(base_, ignored);
  }

  // Where the documents say a record of `name` lies under `user`.
  static std::filesystem::path RecordFile(const std::filesystem::path& user,
                                          const std::string& name) {
    DWORD session = 0;
    EXPECT_TRUE(::ProcessIdToSessionId(::GetCurrentProcessId(), &session));
    return user / "moxctrl" / "records" / ("session-" + std::to_string(session)) /
           (name + ".record");
  }

  // A record-like text of exactly `size` bytes.
  static std::string TextOf(std::size_t size, char fill) {
    std::string text = "MOXREC 1\npid=4242\npad=";
    text.append(size - text.size() - 1, fill);
    return text + "\n";
  }

  std::filesystem::path base_;
  std::optional<win32test::ScopedVariable> user_;
};

TEST_F(Win32Record, PublishedRecordIsReadBackByNameAndReplacedWhole) {
  const std::string name = "MoxRecordTest_" + std::to_string(::GetCurrentProcessId());
  std::string text;
  EXPECT_EQ(ops_.ReadRecord(name.c_str(), text), RecordRead::absent);

  const std::string first = "MOXREC 1\npid=17\nstate=running\n";
  ASSERT_TRUE(peer_.PublishRecord(name.c_str(), first));
  const std::filesystem::path file = RecordFile(base_ / "user", name);
  EXPECT_EQ(win32test::ReadWholeFile(file), first);
  EXPECT_EQ(ops_.ReadRecord(name.c_str(), text), RecordRead::found);
  EXPECT_EQ(text, first);

  // A shorter text after a longer one leaves nothing of the longer.
  const std::string longer = TextOf(3000, 'x');
  const std::string shorter = "MOXREC 1\npid=17\nstate=ended\n";
  ASSERT_TRUE(peer_.PublishRecord(name.c_str(), longer));
  ASSERT_TRUE(peer_.PublishRecord(name.c_str(), shorter));
  EXPECT_EQ(ops_.ReadRecord(name.c_str(), text), RecordRead::found);
  EXPECT_EQ(text, shorter);
  // No temporary file is left beside it.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{name + ".record"});

  // Another user (another %LOCALAPPDATA%) has no record of that name.
  {
    std::filesystem::create_directories(base_ / "other");
    const win32test::ScopedVariable other(L"LOCALAPPDATA", (base_ / "other").wstring().c_str());
    EXPECT_EQ(ops_.ReadRecord(name.c_str(), text), RecordRead::absent);
  }
  // The records of other mutexes are not this one's.
  EXPECT_EQ(ops_.ReadRecord((name + "x").c_str(), text), RecordRead::absent);
}

TEST_F(Win32Record, WithoutLocalAppDataTheUsersTemporaryFolderHoldsIt) {
  std::filesystem::create_directories(base_ / "temp");
  const win32test::ScopedVariable no_user(L"LOCALAPPDATA", nullptr);
  const win32test::ScopedVariable tmp(L"TMP", (base_ / "temp").wstring().c_str());
  const win32test::ScopedVariable temp(L"TEMP", (base_ / "temp").wstring().c_str());
  const std::string name = "MoxRecordTest_temp";
  const std::string record = "MOXREC 1\npid=5\n";
  ASSERT_TRUE(peer_.PublishRecord(name.c_str(), record));
  EXPECT_EQ(win32test::ReadWholeFile(RecordFile(base_ / "temp", name)), record);
  std::string text;
  EXPECT_EQ(ops_.ReadRecord(name.c_str(), text), RecordRead::found);
  EXPECT_EQ(text, record);
}

// A name that cannot be a file's name in that folder gets no record, and
// nothing is written anywhere for it.
TEST_F(Win32Record, NameThatCannotBeAFileNameHasNoRecord) {
  for (const char* name : {"", ".hidden", "a\\b", "a/b", "a:b", "..\\up", "a*b", "sp ace"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(peer_.PublishRecord(name, "MOXREC 1\npid=1\n"));
    std::string text = "left over";
    EXPECT_EQ(ops_.ReadRecord(name, text), RecordRead::absent);
    EXPECT_EQ(text, "");
  }
  EXPECT_FALSE(std::filesystem::exists(base_ / "user" / "moxctrl"));
}

// What lies under the record's name and is not a plain file of at most
// 8192 bytes is refused, with a reason, rather than read.
TEST_F(Win32Record, ReaderRefusesWhatIsNotAPlainRecord) {
  const std::string name = "MoxRecordTest_refusals";
  const std::filesystem::path file = RecordFile(base_ / "user", name);
  const std::filesystem::path elsewhere = base_ / "elsewhere.txt";
  std::ofstream(elsewhere, std::ios::binary) << "MOXREC 1\npid=99\n";

  struct Case {
    const char* name;
    std::function<bool()> make;  // false: it could not be made
    bool optional;               // a system may not make it (Wine makes no symbolic links)
    RecordRead expected;
    const char* why;  // part of the reason given
  };
  const std::string largest = TextOf(8192, 'y');
  const std::vector<Case> cases{
      {"a directory",                     [&] { return std::filesystem::create_directory(file); }, false,
       RecordRead::refused,                                                                                                    "not a regular file"    },
      {"one byte too long",
       [&] {
         std::ofstream(file, std::ios::binary) << TextOf(8193, 'z');
         return true;
       },                                                                                          false, RecordRead::refused, "longer than 8192 bytes"},
      {"a second link to another file",
       [&] { return ::CreateHardLinkW(file.c_str(), elsewhere.c_str(), nullptr) != FALSE; },       false,
       RecordRead::refused,                                                                                                    "2 links"               },
      {"a symbolic link to another file",
       [&] {
         return ::CreateSymbolicLinkW(file.c_str(), elsewhere.c_str(), 0) != FALSE &&
                ::GetFileAttributesW(file.c_str()) != INVALID_FILE_ATTRIBUTES;
       },                                                                                          true,  RecordRead::refused, "reparse point"         },
      {"the largest record",
       [&] {
         std::ofstream(file, std::ios::binary) << largest;
         return true;
       },                                                                                          false, RecordRead::found,   ""                      },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(file.parent_path());
    std::filesystem::create_directories(file.parent_path());
    if (!c.make()) {
      if (c.optional) {
        std::printf("note: this system does not make %s; not tried\n", c.name);
      } else {
        ADD_FAILURE() << "cannot make " << c.name << ": error " << ::GetLastError();
      }
      continue;
    }
    std::string text;
    EXPECT_EQ(ops_.ReadRecord(name.c_str(), text), c.expected) << text;
    if (c.expected == RecordRead::refused) {
      EXPECT_NE(text.find(c.why), std::string::npos) << text;
    } else {
      EXPECT_EQ(text, largest);
    }
  }
  // What the link pointed to is untouched.
  EXPECT_EQ(win32test::ReadWholeFile(elsewhere), "MOXREC 1\npid=99\n");
}

// A reader that reads while the writer replaces the record sees one whole
// record or the other, never a mix, a missing file or a refusal. (Where a
// move over an open file is refused, a reader that never pauses makes some
// of the writer's moves fail after their retries: the record then stays
// the last whole one.)
TEST_F(Win32Record, ReaderRacingAWriterSeesOnlyWholeRecords) {
  const std::string name = "MoxRecordTest_race";
  const std::string small = "MOXREC 1\npid=1\nstate=running\n";
  const std::string large = TextOf(6000, 'q');
  ASSERT_TRUE(peer_.PublishRecord(name.c_str(), small));

  constexpr int kWrites = 100;
  std::atomic<bool> writing{true};
  std::atomic<int> failed_writes{0};
  std::thread writer([&] {
    for (int i = 0; i < kWrites; ++i) {
      if (!peer_.PublishRecord(name.c_str(), i % 2 == 0 ? large : small)) ++failed_writes;
    }
    writing = false;
  });
  int seen_small = 0;
  int seen_large = 0;
  int bad = 0;
  std::string text;
  std::string first_bad;
  while (writing.load()) {
    const RecordRead read = ops_.ReadRecord(name.c_str(), text);
    if (read == RecordRead::found && text == small) {
      ++seen_small;
    } else if (read == RecordRead::found && text == large) {
      ++seen_large;
    } else if (bad++ == 0) {
      first_bad = (read == RecordRead::absent ? "absent: " : "refused or torn: ") + text;
    }
  }
  writer.join();
  EXPECT_EQ(bad, 0) << "first: " << first_bad.substr(0, 200);
  // Both texts were read while the writer replaced them.
  EXPECT_GT(seen_small, 0);
  EXPECT_GT(seen_large, 0);
  EXPECT_LT(failed_writes.load(), kWrites);
  std::printf("note: %d reads, %d of %d moves refused to the end\n", seen_small + seen_large,
              failed_writes.load(), kWrites);
}

}  // namespace
}  // namespace mox

int main(int argc, char** argv) {
  if (const char* record = std::getenv(mox::kRecordVariable)) return mox::RecordLaunch(record);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
