// The reference peer's Windows side: its own name and the program it may run
// as its work. The executable doubles as that program:
//   --child-exit      ends at once
//   --child-sleep     sleeps until it is terminated
//   --child-spawn     starts "--child-sleep" as a helper, then sleeps
//   --child-spawn-exit  starts "--child-sleep" as a helper, then ends
//   --child-peer      runs "--child-spawn" as its ChildProcess, as a peer
//                     does, then sleeps
//   --child-window    runs a window and ends when the window is asked to close
//   --child-print     writes "out" to its standard output, then "err" to its
//                     standard error, and ends
#include "platform/windows_api.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "moxpeer/peer_settings.h"
#include "moxpeer/process.h"
#include "win32_test_util.h"

namespace mox::moxpeer {
namespace {

using win32test::NowMs;
using win32test::SelfPath;
using win32test::WaitUntil;

// Other copies of this executable that still run: the programs under test.
std::size_t ChildrenRunning() {
  return win32test::ProcessesOf(SelfPath()).size();
}

// A ChildProcess running this executable in `mode`, with an event set by
// its on_exit.
class Child {
 public:
  explicit Child(const char* mode, const std::string& output = "",
                 ReadyBy ready_by = ReadyBy::started)
      : ended_(::CreateEventA(nullptr, TRUE, FALSE, nullptr)),
        ready_(::CreateEventA(nullptr, TRUE, FALSE, nullptr)) {
    WorkPlan work;
    work.command = "\"" + SelfPath() + "\" " + mode;
    work.output = output;
    work.ready = ready_by;
    process_ = ChildProcess::Start(
        work, {.ready = [this] { ::SetEvent(ready_); }, .ended = [this] { ::SetEvent(ended_); }},
        error_);
  }
  ~Child() {
    process_.reset();
    ::CloseHandle(ended_);
    ::CloseHandle(ready_);
  }
  // Whether the program said it was ready (ChildEvents::ready was called).
  bool SaidReady() const { return ::WaitForSingleObject(ready_, 0) == WAIT_OBJECT_0; }
  // Waits for whichever comes first, ready or ended; true when ready.
  bool ReadyBeforeEnd() const {
    const HANDLE either[2] = {ready_, ended_};
    return ::WaitForMultipleObjects(2, either, FALSE, 60000) == WAIT_OBJECT_0;
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  ChildProcess* get() const { return process_.get(); }
  const std::string& error() const { return error_; }
  bool Ended(DWORD timeout_ms) const {
    return ::WaitForSingleObject(ended_, timeout_ms) == WAIT_OBJECT_0;
  }

 private:
  HANDLE ended_;
  HANDLE ready_;
  std::string error_;
  std::unique_ptr<ChildProcess> process_;
};

// Each test starts with no program of its own left from an earlier one.
class ChildProcessWin32 : public ::testing::Test {
 protected:
  void TearDown() override { win32test::TerminateProcessesOf(SelfPath()); }
};

TEST(OwnBaseName, IsTheModulesFileNameNotWhatTheLauncherWrote) {
  const std::string self = SelfPath();
  EXPECT_EQ(OwnBaseName("C:\\ELSEWHERE\\KARN.EXE"), self.substr(self.find_last_of('\\') + 1));
}

TEST_F(ChildProcessWin32, ReportsTheEndOfAProgramThatEndsByItself) {
  Child child("--child-exit");
  ASSERT_NE(child.get(), nullptr) << child.error();
  EXPECT_TRUE(child.Ended(10000));
}

TEST_F(ChildProcessWin32, StopEndsAWindowlessProgramWithoutWaitingOutTheGrace) {
  Child child("--child-sleep");
  ASSERT_NE(child.get(), nullptr) << child.error();
  ASSERT_TRUE(WaitUntil([] { return ChildrenRunning() == 1; }, 10000));

  const std::uint64_t start = NowMs();
  static_cast<void>(child.get()->Stop(std::chrono::milliseconds(30000)));
  EXPECT_LT(NowMs() - start, 5000u);
  EXPECT_TRUE(child.Ended(5000));
  EXPECT_EQ(ChildrenRunning(), 0u);
}

bool CanMakeWindows() {
  const HWND window = ::CreateWindowA("STATIC", "", 0, 0, 0, 1, 1, nullptr, nullptr,
                                      ::GetModuleHandleA(nullptr), nullptr);
  if (window == nullptr) return false;
  ::DestroyWindow(window);
  return true;
}

TEST_F(ChildProcessWin32, StopAsksAProgramWithAWindowToClose) {
  if (!CanMakeWindows()) GTEST_SKIP() << "no windows here (Wine without a display)";
  char temp[MAX_PATH];
  ::GetTempPathA(sizeof temp, temp);
  const std::string marker =
      std::string(temp) + "mox-closed-" + std::to_string(::GetCurrentProcessId());
  ::DeleteFileA(marker.c_str());
  ::SetEnvironmentVariableA("MOX_CHILD_MARKER", marker.c_str());
  Child child("--child-window");
  ::SetEnvironmentVariableA("MOX_CHILD_MARKER", nullptr);
  ASSERT_NE(child.get(), nullptr) << child.error();
  ASSERT_TRUE(WaitUntil([] { return ChildrenRunning() == 1; }, 10000));
  ::Sleep(500);  // time to make its window
  ASSERT_FALSE(child.Ended(0)) << "the program ended before it was asked to";

  static_cast<void>(child.get()->Stop(std::chrono::milliseconds(30000)));
  EXPECT_TRUE(child.Ended(0));
  // Written only by the window's WM_CLOSE: it was asked, not terminated.
  EXPECT_NE(::GetFileAttributesA(marker.c_str()), INVALID_FILE_ATTRIBUTES);
  ::DeleteFileA(marker.c_str());
}

TEST_F(ChildProcessWin32, ForcedStopTakesTheProgramsHelpersToo) {
  Child child("--child-spawn");
  ASSERT_NE(child.get(), nullptr) << child.error();
  ASSERT_TRUE(WaitUntil([] { return ChildrenRunning() == 2; }, 10000));
  static_cast<void>(child.get()->Stop(std::chrono::milliseconds(0)));
  EXPECT_TRUE(WaitUntil([] { return ChildrenRunning() == 0; }, 5000))
      << ChildrenRunning() << " still run";
}

// A program that ends by itself takes its helpers with it.
TEST_F(ChildProcessWin32, ProgramEndingByItselfTakesItsHelpers) {
  Child child("--child-spawn-exit");
  ASSERT_NE(child.get(), nullptr) << child.error();
  EXPECT_TRUE(child.Ended(10000));
  EXPECT_TRUE(WaitUntil([] { return ChildrenRunning() == 0; }, 5000))
      << ChildrenRunning() << " still run";
}

// A peer killed outright (Task Manager, taskkill /F) takes its program and
// the program's helpers with it: the job's last handle closes.
TEST_F(ChildProcessWin32, KilledPeerTakesItsProgramAndHelpers) {
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION peer{};
  std::string line = "\"" + SelfPath() + "\" --child-peer";
  ASSERT_TRUE(::CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &startup, &peer));
  ::CloseHandle(peer.hThread);
  // The peer, its program and the program's helper.
  EXPECT_TRUE(WaitUntil([] { return ChildrenRunning() == 3; }, 10000)) << ChildrenRunning();
  ::TerminateProcess(peer.hProcess, 1);
  ::WaitForSingleObject(peer.hProcess, 10000);
  ::CloseHandle(peer.hProcess);
  EXPECT_TRUE(WaitUntil([] { return ChildrenRunning() == 0; }, 5000))
      << ChildrenRunning() << " still run";
}

TEST_F(ChildProcessWin32, DestructionStopsTheProgram) {
  {
    Child child("--child-sleep");
    ASSERT_NE(child.get(), nullptr) << child.error();
    ASSERT_TRUE(WaitUntil([] { return ChildrenRunning() == 1; }, 10000));
  }
  EXPECT_EQ(ChildrenRunning(), 0u);
}

TEST_F(ChildProcessWin32, StartFailsForAMissingProgram) {
  std::string error;
  WorkPlan work;
  work.command = "C:\\NO\\SUCH\\PROGRAM.EXE";
  const auto process = ChildProcess::Start(work, {.ready = [] {}, .ended = [] {}}, error);
  EXPECT_EQ(process, nullptr);
  EXPECT_NE(error.find("PROGRAM.EXE"), std::string::npos) << error;
}

TEST_F(ChildProcessWin32, OutputIsAppendedWithBothStreamsInOrder) {
  char temp[MAX_PATH];
  ::GetTempPathA(sizeof temp, temp);
  const std::string log =
      std::string(temp) + "mox-output-" + std::to_string(::GetCurrentProcessId()) + ".log";
  ::DeleteFileA(log.c_str());
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    Child child("--child-print", log);
    ASSERT_NE(child.get(), nullptr) << child.error();
    EXPECT_TRUE(child.Ended(10000));
  }
  EXPECT_EQ(win32test::ReadWholeFile(log), "out\nerr\nout\nerr\n");
  ::DeleteFileA(log.c_str());
}

TEST_F(ChildProcessWin32, OutputFileThatCannotBeOpenedIsAnError) {
  Child child("--child-exit", "C:\\NO\\SUCH\\DIRECTORY\\out.log");
  EXPECT_EQ(child.get(), nullptr);
  EXPECT_NE(child.error().find("cannot open output"), std::string::npos) << child.error();
  // The system's words for the error, not its number alone.
  EXPECT_EQ(child.error().find("': error "), std::string::npos) << child.error();
  EXPECT_NE(child.error().find(" (error 3)"), std::string::npos) << child.error();
}

// `ready = event`: the program sets the event named in MOXPEER_READY_EVENT.
// Each row: the program, whether it counts as ready, and whether it ends by
// itself (with its exit code).
TEST_F(ChildProcessWin32, ReadyEventRows) {
  struct Case {
    const char* mode;
    bool ready;
    bool ends;
    int exit_code;
  };
  const Case cases[] = {
      {"--child-ready-late",   true,  false, 0},
      {"--child-ready-exit",   true,  true,  0},
      {"--child-exit-3",       false, true,  3},
      {"--child-ready-helper", true,  false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Child child(c.mode, "", ReadyBy::event);
    ASSERT_NE(child.get(), nullptr) << child.error();
    EXPECT_EQ(child.ReadyBeforeEnd(), c.ready);
    if (c.ends) {
      ASSERT_TRUE(child.Ended(60000));
      EXPECT_EQ(child.SaidReady(), c.ready);
      ASSERT_TRUE(child.get()->Exit());
      EXPECT_EQ(child.get()->Exit()->value, c.exit_code);
    } else {
      EXPECT_FALSE(child.Ended(0));
    }
  }
}

// A program that never sets the event is never ready, up to its stop.
TEST_F(ChildProcessWin32, ReadyEventNeverSetIsNeverReady) {
  Child child("--child-sleep", "", ReadyBy::event);
  ASSERT_NE(child.get(), nullptr) << child.error();
  EXPECT_FALSE(child.Ended(500));
  static_cast<void>(child.get()->Stop(std::chrono::milliseconds(0)));
  EXPECT_TRUE(child.Ended(60000));
  EXPECT_FALSE(child.SaidReady());
}

// The program's environment: the name of its own event under `ready =
// event`, and no inherited MOXPEER_READY_EVENT (another peer's) otherwise.
TEST_F(ChildProcessWin32, ReadyEventNameIsTheProgramsOwn) {
  ::SetEnvironmentVariableA("MOXPEER_READY_EVENT", "Local\\someone-elses");
  struct Case {
    ReadyBy ready;
    int exit_code;  // of --child-env: 0 no variable, 8 a name of ours, 7 another
  };
  for (const Case c : {
           Case{ReadyBy::started, 0},
           Case{ReadyBy::event,   8}
  }) {
    SCOPED_TRACE(static_cast<int>(c.ready));
    Child child("--child-env", "", c.ready);
    ASSERT_NE(child.get(), nullptr) << child.error();
    ASSERT_TRUE(child.Ended(60000));
    ASSERT_TRUE(child.get()->Exit());
    EXPECT_EQ(child.get()->Exit()->value, c.exit_code);
  }
  ::SetEnvironmentVariableA("MOXPEER_READY_EVENT", nullptr);
}

// A program here tells the peer that it is ready by an event alone: notify
// and descriptors are refused with the file's line.
TEST(PeerSettingsWin32, ReadinessOtherThanStartedOrEventIsRefused) {
  EXPECT_FALSE(kRelaysReadiness);
  for (const char* ready : {"notify", "fd:3"}) {
    SCOPED_TRACE(ready);
    const ParsedSettings parsed =
        ParsePeerSettings(std::string("[KARN]\ncommand = x.exe\nready = ") + ready + "\n", "KARN",
                          SystemSettingsRules());
    ASSERT_EQ(parsed.errors.size(), 1u);
    EXPECT_EQ(parsed.errors.front().line, 3);
    EXPECT_NE(parsed.errors.front().message.find("not available on this system"), std::string::npos)
        << parsed.errors.front().message;
  }
  for (const char* ready : {"started", "event", "EVENT"}) {
    SCOPED_TRACE(ready);
    const ParsedSettings parsed =
        ParsePeerSettings(std::string("[KARN]\ncommand = x.exe\nready = ") + ready + "\n", "KARN",
                          SystemSettingsRules());
    EXPECT_TRUE(parsed.errors.empty());
  }
}

LRESULT CALLBACK CloseQuits(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message == WM_CLOSE) {
    char marker[MAX_PATH];
    if (::GetEnvironmentVariableA("MOX_CHILD_MARKER", marker, sizeof marker) > 0) {
      ::CloseHandle(::CreateFileA(marker, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    }
    ::PostQuitMessage(0);
    return 0;
  }
  return ::DefWindowProcA(window, message, w, l);
}

// Sets the event named in the environment: what a program under `ready =
// event` does.
bool SetReadyEvent() {
  char name[512];
  if (::GetEnvironmentVariableA("MOXPEER_READY_EVENT", name, sizeof name) == 0) return false;
  const HANDLE event = ::OpenEventA(EVENT_MODIFY_STATE, FALSE, name);
  const bool set = event != nullptr && ::SetEvent(event);
  if (event != nullptr) ::CloseHandle(event);
  return set;
}

int RunChild(std::string_view mode) {
  if (mode == "--child-exit") return 0;
  if (mode == "--child-exit-3") return 3;
  if (mode == "--child-ready-exit") return SetReadyEvent() ? 0 : 9;
  if (mode == "--child-ready-late") {
    ::Sleep(300);
    if (!SetReadyEvent()) return 9;
    ::Sleep(INFINITE);
  }
  if (mode == "--child-env") {
    char name[512];
    if (::GetEnvironmentVariableA("MOXPEER_READY_EVENT", name, sizeof name) == 0) return 0;
    // The peer is this program's parent; its id is not known here, so the
    // form alone: prefix, a number, a dash, 32 hex digits.
    const std::string text(name);
    const std::string prefix = "Local\\moxpeer-ready-moxpeer-";
    if (text.rfind(prefix, 0) != 0) return 7;
    const std::size_t dash = text.find('-', prefix.size());
    if (dash == std::string::npos || text.size() - dash - 1 != 32) return 7;
    return text.find_first_not_of("0123456789abcdef", dash + 1) == std::string::npos ? 8 : 7;
  }
  if (mode == "--child-ready-helper") {
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    std::string line = "\"" + SelfPath() + "\" --child-ready-late";
    if (!::CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &info)) {
      return 3;
    }
    ::Sleep(INFINITE);
  }
  if (mode == "--child-print") {
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), "out\n", 4, &written, nullptr);
    ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), "err\n", 4, &written, nullptr);
    return 0;
  }
  if (mode == "--child-peer") {
    WorkPlan work;
    work.command = "\"" + SelfPath() + "\" --child-spawn";
    std::string error;
    const auto program = ChildProcess::Start(work, {.ready = [] {}, .ended = [] {}}, error);
    if (!program) return 5;
    ::Sleep(INFINITE);
  }
  if (mode == "--child-spawn" || mode == "--child-spawn-exit") {
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    std::string line = "\"" + SelfPath() + "\" --child-sleep";
    if (!::CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &info)) {
      return 3;
    }
    if (mode == "--child-spawn-exit") return 0;
  }
  if (mode == "--child-window") {
    WNDCLASSA window_class{};
    window_class.lpfnWndProc = &CloseQuits;
    window_class.hInstance = ::GetModuleHandleA(nullptr);
    window_class.lpszClassName = "MoxTestChild";
    ::RegisterClassA(&window_class);
    if (::CreateWindowA("MoxTestChild", "", 0, 0, 0, 1, 1, nullptr, nullptr, window_class.hInstance,
                        nullptr) == nullptr) {
      return 4;
    }
    MSG message;
    while (::GetMessageA(&message, nullptr, 0, 0) > 0) ::DispatchMessageA(&message);
    return 0;
  }
  ::Sleep(INFINITE);
  return 0;
}

}  // namespace
}  // namespace mox::moxpeer

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]).rfind("--child-", 0) == 0) {
    return mox::moxpeer::RunChild(argv[1]);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
