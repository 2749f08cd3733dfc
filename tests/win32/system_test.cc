// moxctrl.exe and moxpeer.exe together, as Windows programs: a temporary
// installation with a copy of moxpeer.exe under each peer's name, moxctrl.exe
// run in it with an exact command line, and the peers' processes inspected
// for the file, parameters and directory they were started with.
//
//   system_test --moxctrl=PATH --moxpeer=PATH --moxstat=PATH [GoogleTest options]
//
// The peers' named objects are global to the Wine prefix: nothing else may
// run peers in it meanwhile.
#include "platform/windows_api.h"

#include <winver.h>  // needs <windows.h> first

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "win32_test_util.h"

namespace mox {
namespace {

namespace fs = std::filesystem;
using win32test::Folded;
using win32test::MutexExists;
using win32test::ProcessView;
using win32test::ReadWholeFile;
using win32test::RunResult;
using win32test::SelfPath;
using win32test::WaitUntil;

std::string g_moxctrl;
std::string g_moxpeer;
std::string g_moxstat;

constexpr std::string_view kUsage = "moxctrl Param S/E/N/F/B/X/A/D\r\nBei lokalem Aufruf Param s/n";
constexpr std::string_view kNothingRuns =
    "statusLinks='E';statusRechts='F';statusInfComm='F';statusInfProc='E';";
constexpr std::string_view kAllRun =
    "statusLinks='S';statusRechts='N';statusInfComm='N';statusInfProc='S';";

constexpr std::array<const char*, 9> kMutexes{"MOXPRG_MTX", "VESKOR_MTX", "MOXCOM_MTX",
                                              "PELKAR_MTX", "DUMERA_MTX", "TARVEX_MTX",
                                              "QUILMO_MTX", "SALVOR_MTX", "FUDLIN_MTX"};

// Where an installation keeps each peer's program.
struct Installed {
  const char* directory;
  const char* file;
};
// clang-format off
constexpr std::array<Installed, 9> kLayout{{
    {"MOX\\GENERATOR\\MOX",   "KARN.EXE"},
    {"MOX\\GENERATOR\\MOX",   "TOLV.EXE"},
    {"MOX\\GENERATOR\\COMM",  "MOXCOM.EXE"},
    {"MOX\\GENERATOR\\COMM",  "PELKAR.EXE"},
    {"MOX\\GENERATOR\\COMM",  "DUMERA.EXE"},
    {"MOX\\INFORMATOR\\COMM", "TARVEX.EXE"},
    {"MOX\\INFORMATOR\\COMM", "QUILMO.EXE"},
    {"MOX\\INFORMATOR\\MOX",  "MOXGRENOT.EXE"},
    {"MOX\\INFORMATOR\\MOX",  "MOXFUDLIN.EXE"},
}};
// clang-format on

// One peer as a start should leave it: its mutex held by a process of that
// executable, started with these parameters in this directory (both paths
// relative to the installation root).
struct ExpectedPeer {
  const char* mutex;
  const char* program;
  const char* directory;
  const char* parameters;
};

struct GroupCase {
  const char* name;
  const char* start;
  const char* stop;
  std::uint64_t start_wait_ms;
  std::vector<ExpectedPeer> members;
};

// clang-format off
const std::vector<GroupCase> kGroups{
    {"Links", "S", "E", 20000, {
        {"MOXPRG_MTX", "MOX\\GENERATOR\\MOX\\KARN.EXE",    "MOX\\GENERATOR\\MOX",  "KARN.INI"},
        {"VESKOR_MTX", "MOX\\GENERATOR\\MOX\\TOLV.EXE",    "MOX\\GENERATOR\\MOX",  "TOLV.INI"},
        {"MOXCOM_MTX", "MOX\\GENERATOR\\COMM\\MOXCOM.EXE", "MOX\\GENERATOR\\COMM", "PORVIN.INI"}}},
    {"Rechts", "N", "f", 15000, {
        {"PELKAR_MTX", "MOX\\GENERATOR\\COMM\\PELKAR.EXE", "MOX\\GENERATOR\\COMM", "PORVIN.INI"},
        {"DUMERA_MTX", "MOX\\GENERATOR\\COMM\\DUMERA.EXE", "MOX\\GENERATOR\\COMM", "PORVIN.INI"}}},
    {"InfComm", "a", "D", 15000, {
        {"TARVEX_MTX", "MOX\\INFORMATOR\\COMM\\TARVEX.EXE", "MOX\\INFORMATOR\\COMM", "PORVIN.INI"},
        {"QUILMO_MTX", "MOX\\INFORMATOR\\COMM\\QUILMO.EXE", "MOX\\INFORMATOR\\COMM", "PORVIN.INI"}}},
    {"InfProc", "B", "x", 15000, {
        {"SALVOR_MTX", "MOX\\INFORMATOR\\MOX\\MOXGRENOT.EXE", "MOX\\INFORMATOR\\MOX", ""},
        {"FUDLIN_MTX", "MOX\\INFORMATOR\\MOX\\MOXFUDLIN.EXE", "MOX\\INFORMATOR\\MOX", ""}}},
};
// clang-format on

std::string WithBackslash(std::string path) {
  if (path.empty() || path.back() != '\\') path += '\\';
  return path;
}

class Installation : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* mutex : kMutexes) {
      ASSERT_FALSE(MutexExists(mutex))
          << mutex << " exists before the test: something else runs peers in this Wine prefix";
    }
    static int serial = 0;
    const fs::path base =
        fs::temp_directory_path() /
        ("moxwine-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++serial));
    fs::remove_all(base);
    fs::create_directories(base / "io");
    root_ = (base / "inst").string();
    io_ = (base / "io").string();
    base_ = base;
    // The peers' records go to the user's folder: one of the test's own,
    // which the programs run from here inherit.
    fs::create_directories(base / "user");
    user_.emplace(L"LOCALAPPDATA", (base / "user").wstring().c_str());
    for (const Installed& peer : kLayout) {
      const fs::path dir = fs::path(root_) / peer.directory;
      fs::create_directories(dir);
      fs::copy_file(g_moxpeer, dir / peer.file, fs::copy_options::overwrite_existing);
    }
  }

  void TearDown() override {
    win32test::TerminateProcessesUnder(root_);
    win32test::TerminateProcessesOf(SelfPath());  // programs run by peers
    user_.reset();
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }

  RunResult Moxctrl(const std::string& tail, const std::string& directory) {
    return win32test::Run(g_moxctrl, tail, directory, io_);
  }
  RunResult Moxctrl(const std::string& tail) { return Moxctrl(tail, root_); }
  RunResult Moxstat(const std::string& tail) { return win32test::Run(g_moxstat, tail, root_, io_); }

  std::string At(const char* relative) const { return root_ + "\\" + relative; }

  // The running process of this program, if exactly one runs.
  std::optional<ProcessView> ProcessOf(const char* program) const {
    std::optional<ProcessView> found;
    int count = 0;
    for (const ProcessView& view : win32test::ProcessesUnder(root_)) {
      if (Folded(view.image) == Folded(At(program))) {
        found = view;
        ++count;
      }
    }
    EXPECT_LE(count, 1) << program;
    return found;
  }

  void ExpectStarted(const ExpectedPeer& peer) const {
    SCOPED_TRACE(peer.program);
    EXPECT_TRUE(MutexExists(peer.mutex)) << peer.mutex;
    const std::optional<ProcessView> view = ProcessOf(peer.program);
    ASSERT_TRUE(view) << "no process runs " << peer.program;
    EXPECT_EQ(Folded(view->current_directory), Folded(WithBackslash(At(peer.directory))));
    EXPECT_EQ(win32test::ParametersOf(view->command_line), peer.parameters)
        << "command line: " << view->command_line;
  }

  // A peer acknowledges a stop after letting go of its mutex, so the mutex
  // is gone when moxctrl returns; the process may take a moment longer.
  void ExpectStopped(const ExpectedPeer& peer) const {
    SCOPED_TRACE(peer.program);
    EXPECT_FALSE(MutexExists(peer.mutex)) << peer.mutex;
    EXPECT_TRUE(WaitUntil([&] { return !ProcessOf(peer.program); }, 10000))
        << peer.program << " still runs";
  }

  void ExpectQuietSuccess(const RunResult& r) const {
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.exit_code, 0u);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }

  std::string root_;
  std::string io_;
  fs::path base_;
  std::optional<win32test::ScopedVariable> user_;
};

// The command line as the C runtime of moxctrl.exe splits it, and the text
// mode of its standard output.
TEST_F(Installation, ConsoleContract) {
  // For the wildcard case: "?FILE" would match this if it were expanded.
  std::ofstream(fs::path(root_) / "CFILE").put('x');

  struct Case {
    const char* name;
    const char* tail;  // the command line after the program
    unsigned long exit_code;
    std::string_view out;
    const char* status_file;  // null: none written
  };
  const std::vector<Case> cases{
      {"no argument",                               "",        1, kUsage,       nullptr},
      {"two arguments",                             "C C",     1, kUsage,       nullptr},
      {"tab separates arguments",                   "C\tC",    1, kUsage,       nullptr},
      {"no peer runs",                              "C",       0, kNothingRuns, "EFFE" },
      {"quoted letter reads as the letter",         "\"c\"",   0, kNothingRuns, "EFFE" },
      {"quoted blank stays in one argument",        "\"C C\"", 0, kNothingRuns, "EFFE" },
      {"two double quotes are an empty argument",   "\"\"",    0, "",           nullptr},
      {"backslash before a quote makes it literal", "\\\"C",   0, "",           nullptr},
      {"no wildcard expansion",                     "?FILE",   0, "",           nullptr},
      {"letter without a command",                  "G",       0, "",           nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path status_file = fs::path(root_) / "MOXCTRL.DAT";
    fs::remove(status_file);
    const RunResult r = Moxctrl(c.tail);
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    if (c.status_file != nullptr) {
      EXPECT_EQ(ReadWholeFile(status_file), c.status_file);
    } else {
      EXPECT_FALSE(fs::exists(status_file));
    }
  }
}

TEST_F(Installation, StartsAndStopsEachGroup) {
  for (const GroupCase& g : kGroups) {
    SCOPED_TRACE(std::string("start ") + g.name);
    const RunResult r = Moxctrl(g.start);
    ExpectQuietSuccess(r);
    // Ended by the peers' acknowledgements, well before the time-out.
    EXPECT_LT(r.elapsed_ms, g.start_wait_ms - 5000);
    for (const ExpectedPeer& peer : g.members) ExpectStarted(peer);
  }

  const RunResult all = Moxctrl("C");
  EXPECT_EQ(all.out, kAllRun);
  EXPECT_EQ(ReadWholeFile(fs::path(root_) / "MOXCTRL.DAT"), "SNNS");

  for (const GroupCase& g : kGroups) {
    SCOPED_TRACE(std::string("stop ") + g.name);
    const RunResult r = Moxctrl(g.stop);
    ExpectQuietSuccess(r);
    EXPECT_LT(r.elapsed_ms, 25000u);  // the stop wait is 30 s
    for (const ExpectedPeer& peer : g.members) ExpectStopped(peer);
  }

  EXPECT_EQ(Moxctrl("C").out, kNothingRuns);
  EXPECT_EQ(ReadWholeFile(fs::path(root_) / "MOXCTRL.DAT"), "EFFE");
}

// Local mode: moxctrl runs in the generator's communication directory.
TEST_F(Installation, LocalModeStartsFromTheCommunicationDirectory) {
  const std::string comm = At("MOX\\GENERATOR\\COMM");

  // The quoted s must still read as s: a local start.
  const RunResult links = Moxctrl("\"s\"", comm);
  ExpectQuietSuccess(links);
  EXPECT_LT(links.elapsed_ms, 15000u);
  ExpectStarted({"MOXPRG_MTX", "MOX\\GENERATOR\\MOX\\KARN.EXE", "MOX\\GENERATOR\\MOX", "KARN.INI"});
  ExpectStarted({"VESKOR_MTX", "MOX\\GENERATOR\\MOX\\TOLV.EXE", "MOX\\GENERATOR\\MOX", "TOLV.INI"});
  ExpectStarted(
      {"MOXCOM_MTX", "MOX\\GENERATOR\\COMM\\MOXCOM.EXE", "MOX\\GENERATOR\\COMM", "PORVIN.INI"});

  const RunResult rechts = Moxctrl("n", comm);
  ExpectQuietSuccess(rechts);
  EXPECT_LT(rechts.elapsed_ms, 10000u);
  ExpectStarted(
      {"PELKAR_MTX", "MOX\\GENERATOR\\COMM\\PELKAR.EXE", "MOX\\GENERATOR\\COMM", "PORVIN.INI"});
  ExpectStarted(
      {"DUMERA_MTX", "MOX\\GENERATOR\\COMM\\DUMERA.EXE", "MOX\\GENERATOR\\COMM", "PORVIN.INI"});

  // The status file goes to the current directory.
  EXPECT_EQ(Moxctrl("c", comm).out,
            "statusLinks='S';statusRechts='N';statusInfComm='F';statusInfProc='E';");
  EXPECT_EQ(ReadWholeFile(fs::path(comm) / "MOXCTRL.DAT"), "SNFE");
  EXPECT_FALSE(fs::exists(fs::path(root_) / "MOXCTRL.DAT"));

  ExpectQuietSuccess(Moxctrl("e", comm));
  ExpectQuietSuccess(Moxctrl("f", comm));
  for (const char* mutex : kMutexes) EXPECT_FALSE(MutexExists(mutex)) << mutex;
}

// A member found running ends the start at once. KARN, if launched, never
// acknowledges, so a start that waited would last its full 20 s.
class EarlyEnd : public Installation {
 protected:
  void SetUp() override {
    Installation::SetUp();
    std::ofstream(At("MOX\\GENERATOR\\MOX\\KARN.INI")) << "[KARN]\nack_start = no\n";
  }

  // Stands in for a running peer: its mutex exists while this lives.
  struct HeldMutex {
    explicit HeldMutex(const char* name) : handle(::CreateMutexA(nullptr, FALSE, name)) {}
    ~HeldMutex() { ::CloseHandle(handle); }
    HeldMutex(const HeldMutex&) = delete;
    HeldMutex& operator=(const HeldMutex&) = delete;
    HANDLE handle;
  };
};

TEST_F(EarlyEnd, FirstMemberRunning) {
  const HeldMutex karn("MOXPRG_MTX");
  ASSERT_NE(karn.handle, nullptr);
  const RunResult r = Moxctrl("S");
  ExpectQuietSuccess(r);
  EXPECT_LT(r.elapsed_ms, 5000u);
  EXPECT_TRUE(win32test::ProcessesUnder(root_).empty()) << "a peer was launched";
}

TEST_F(EarlyEnd, LaterMemberRunning) {
  const HeldMutex tolv("VESKOR_MTX");
  ASSERT_NE(tolv.handle, nullptr);
  const RunResult r = Moxctrl("S");
  ExpectQuietSuccess(r);
  EXPECT_LT(r.elapsed_ms, 5000u);

  // KARN was launched before TOLV was probed; MOXCOM never was.
  const std::vector<ProcessView> running = win32test::ProcessesUnder(root_);
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(Folded(running[0].image), Folded(At("MOX\\GENERATOR\\MOX\\KARN.EXE")));
}

// A peer with a program as its work: the program runs in the peer's
// directory, and a stop request ends it; at once, as it has no window that
// could be asked to close.
TEST_F(Installation, PeerEndsItsProgramOnAStopRequest) {
  const std::string self_path = SelfPath();
  std::ofstream(At("MOX\\GENERATOR\\COMM\\PORVIN.INI"))
      << "[PELKAR]\ncommand = \"" << self_path << "\" --child-sleep\n";

  ExpectQuietSuccess(Moxctrl("N"));
  const std::vector<ProcessView> programs = win32test::ProcessesOf(self_path);
  ASSERT_EQ(programs.size(), 1u);
  EXPECT_EQ(win32test::ParametersOf(programs[0].command_line), "--child-sleep");
  EXPECT_EQ(Folded(programs[0].current_directory),
            Folded(WithBackslash(At("MOX\\GENERATOR\\COMM"))));

  const RunResult stop = Moxctrl("F");
  ExpectQuietSuccess(stop);
  EXPECT_LT(stop.elapsed_ms, 5000u);
  EXPECT_FALSE(MutexExists("PELKAR_MTX"));
  EXPECT_TRUE(WaitUntil([&] { return win32test::ProcessesOf(self_path).empty(); }, 5000))
      << "the program still runs";
}

// A parameter file as Windows editors save it: UTF-8 with or without a
// byte order mark (Notepad's default), or in the ANSI code page. Non-ASCII
// letters in the program's path and in the output file's name reach the
// system intact in each: the program runs and its output file has the
// name as written.
TEST_F(Installation, ParameterFileInUtf8OrAnsiNamesNonAsciiPathsIntact) {
  const std::wstring folder = L"Pr\u00fcfung";
  const std::wstring log_name = L"journ\u00e9e.log";
  const fs::path comm = fs::path(At("MOX\\GENERATOR\\COMM"));
  fs::create_directories(comm / folder);
  fs::create_directories(comm / "logs");
  fs::copy_file(SelfPath(), comm / folder / "wtool.exe");

  // The two lines, given the bytes of the folder's and the file's names.
  const auto file_text = [&](const std::string& folder_bytes, const std::string& log_bytes) {
    return "[PELKAR]\r\ncommand = \"" + comm.string() + "\\" + folder_bytes +
           "\\wtool.exe\" --child-sleep\r\noutput = logs\\" + log_bytes + "\r\n";
  };
  const auto in_code_page = [](UINT code_page, const std::wstring& text, bool& exact) {
    BOOL lossy = FALSE;
    char bytes[256] = {};
    const int n =
        ::WideCharToMultiByte(code_page, code_page == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS,
                              text.c_str(), static_cast<int>(text.size()), bytes, sizeof bytes,
                              nullptr, code_page == CP_UTF8 ? nullptr : &lossy);
    exact = n > 0 && !lossy;
    return std::string(bytes, static_cast<std::size_t>(n > 0 ? n : 0));
  };
  bool exact = false;
  const std::string utf8 =
      file_text(in_code_page(CP_UTF8, folder, exact), in_code_page(CP_UTF8, log_name, exact));
  bool ansi_exact = false, log_exact = false;
  const std::string ansi = file_text(in_code_page(CP_ACP, folder, ansi_exact),
                                     in_code_page(CP_ACP, log_name, log_exact));

  struct Case {
    const char* name;
    std::string text;
  };
  std::vector<Case> cases{
      {"UTF-8 with a byte order mark", "\xEF\xBB\xBF" + utf8},
      {"UTF-8 without one",            utf8                 },
  };
  if (ansi_exact && log_exact) {
    cases.push_back({"ANSI", ansi});
  } else {
    std::printf("(the ANSI code page %u cannot write the names; the ANSI row is left out)\n",
                ::GetACP());
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(comm / "PORVIN.INI", std::ios::binary) << c.text;
    const RunResult start = Moxctrl("N");
    ExpectQuietSuccess(start);
    // A program that could not run ends its peer, unacknowledged: the start
    // would wait its full 15 s.
    EXPECT_LT(start.elapsed_ms, 10000u);
    EXPECT_TRUE(MutexExists("PELKAR_MTX"));
    EXPECT_TRUE(fs::exists(comm / "logs" / log_name));
    ExpectQuietSuccess(Moxctrl("F"));
    // Only the one name, none made from the bytes read another way.
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(comm / "logs")) {
      EXPECT_EQ(entry.path().filename().wstring(), log_name);
      ++files;
    }
    EXPECT_EQ(files, 1u);
    fs::remove(comm / "logs" / log_name);
  }
}

// What a peer says when it cannot go on, in the system's words: a program
// that is not one (the system's text names it where it has a place for the
// name), and a parameter file that another program holds. An editor's CR CR
// LF line ends read as plain line ends, and a control character in a value
// is shown written out. The peer is run by hand, as
// an operator would to see why a start failed.
TEST_F(Installation, PeerSaysWhyInTheSystemsWords) {
  const fs::path comm = fs::path(At("MOX\\GENERATOR\\COMM"));
  std::ofstream(comm / "NOTPROG.EXE") << "this is not a program\r\n";
  struct Case {
    const char* name;
    const char* file;  // PORVIN.INI
    bool lock;         // held open by another program without sharing
    unsigned long exit_code;
    std::vector<const char*> said;  // in its standard error
  };
  const std::vector<Case> cases{
      {"not a program",
       "[PELKAR]\r\ncommand = NOTPROG.EXE --x\r\n",                     false,
       1, {"cannot run 'NOTPROG.EXE --x': ", "NOTPROG.EXE", "(error 193)"}},
      {"parameter file held by another program",
       "[PELKAR]\r\n",                                                  true,
       2, {"PORVIN.INI: cannot open: ", "(error 32)"}                     },
      {"CR CR LF line ends",
       "[PELKAR]\r\r\nack_start = no\r\r\ncommand = NOTPROG.EXE\r\r\n", false,
       1, {"cannot run 'NOTPROG.EXE': ", "(error 193)"}                   },
      {"control character in a value",
       "[PELKAR]\r\nack_start = y\x01"
       "es\r\n",                                                        false,
       2, {"PORVIN.INI:2: 'ack_start' needs yes or no, not 'y\\x01es'"}   },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(comm / "PORVIN.INI", std::ios::binary) << c.file;
    HANDLE lock = INVALID_HANDLE_VALUE;
    if (c.lock) {
      lock = ::CreateFileA((comm / "PORVIN.INI").string().c_str(), GENERIC_READ, 0, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      ASSERT_NE(lock, INVALID_HANDLE_VALUE);
    }
    const RunResult r =
        win32test::Run(At("MOX\\GENERATOR\\COMM\\PELKAR.EXE"), "PORVIN.INI", comm.string(), io_);
    if (lock != INVALID_HANDLE_VALUE) ::CloseHandle(lock);
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    for (const char* words : c.said) EXPECT_NE(r.err.find(words), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("%1"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Permission denied"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("malformed"), std::string::npos) << r.err;
  }
}

// `ready = event` for a wrapper that has no call of its own: a batch file
// run by cmd /c runs `moxpeer --ready`, and the start is acknowledged once it has. A
// program that never says so keeps the start waiting: its peer is not
// acknowledged (the start runs its time-out), yet it runs.
TEST_F(Installation, ReadyEventSetByMoxpeerReadyFromACmdWrapper) {
  const std::string self_path = SelfPath();
  const fs::path comm = fs::path(At("MOX\\GENERATOR\\COMM"));
  std::ofstream(comm / "WRAPPER.CMD") << "@echo off\r\n\"" << g_moxpeer << "\" --ready\r\n\""
                                      << self_path << "\" --child-sleep\r\n";
  std::ofstream(comm / "PORVIN.INI") << "[PELKAR]\ncommand = cmd /c WRAPPER.CMD\nready = event\n";
  const RunResult r = Moxctrl("N");
  ExpectQuietSuccess(r);
  EXPECT_LT(r.elapsed_ms, 10000u) << "the start waited for an answer that did not come";
  EXPECT_TRUE(MutexExists("PELKAR_MTX"));
  // The batch file goes on to its program after moxpeer --ready.
  EXPECT_TRUE(WaitUntil([&] { return win32test::ProcessesOf(self_path).size() == 1; }, 10000));
  ExpectQuietSuccess(Moxctrl("F"));
  EXPECT_TRUE(WaitUntil([&] { return win32test::ProcessesOf(self_path).empty(); }, 10000));

  // Never ready.
  std::ofstream(comm / "PORVIN.INI")
      << "[PELKAR]\ncommand = \"" << self_path << "\" --child-sleep\nready = event\n";
  const RunResult never = Moxctrl("N");
  EXPECT_GE(never.elapsed_ms, 14000u);
  EXPECT_TRUE(MutexExists("PELKAR_MTX"));
}

// moxpeer --ready outside a program started under `ready = event` says why
// it cannot, and fails.
TEST(MoxpeerReady, WithoutAnEventNamedItFails) {
  const RunResult r = win32test::Run(g_moxpeer, "--ready", ".", fs::temp_directory_path().string());
  EXPECT_TRUE(r.finished);
  EXPECT_EQ(r.exit_code, 1u);
  EXPECT_NE(r.err.find("MOXPEER_READY_EVENT"), std::string::npos) << r.err;
}

// MOXCTRL_TRACE set for the life of this object, inherited by moxctrl.exe.
class TraceOn {
 public:
  TraceOn() { ::SetEnvironmentVariableA("MOXCTRL_TRACE", "1"); }
  ~TraceOn() { ::SetEnvironmentVariableA("MOXCTRL_TRACE", nullptr); }
  TraceOn(const TraceOn&) = delete;
  TraceOn& operator=(const TraceOn&) = delete;
};

// DUMERA's program cannot be launched: the trace gives the system's reason
// for its launch, with the program's name where the message has a place for
// it, and, after the start wait, names its start event as never set. PELKAR
// started and answered, so it is not named. The output, exit code and
// absence of a status file are as without the trace. No dialog holds the
// launch up: the run ends.
TEST_F(Installation, TraceNamesTheFailedLaunchAndTheEventNeverSet) {
  struct Case {
    const char* name;
    const char* dumera;  // what DUMERA.EXE holds; null: there is none
    const char* error;   // the code the trace must name
  };
  const std::vector<Case> cases{
      {"missing program", nullptr,                     "(error 2)"  },
      {"not a program",   "this is not a program\r\n", "(error 193)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(At("MOX\\GENERATOR\\COMM\\DUMERA.EXE"));
    if (c.dumera != nullptr) std::ofstream(At("MOX\\GENERATOR\\COMM\\DUMERA.EXE")) << c.dumera;
    RunResult r;
    {
      const TraceOn trace;
      r = Moxctrl("N");
    }
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.exit_code, 0u);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(fs::path(root_) / "MOXCTRL.DAT"));
    // Standard error is in text mode too.
    EXPECT_NE(r.err.find("launch open file \"PELKAR.EXE\", parameters \"PORVIN.INI\", directory "
                         "\".\\MOX\\GENERATOR\\COMM\", hidden: started\r\n"),
              std::string::npos)
        << r.err;
    const std::string failed =
        "launch open file \"DUMERA.EXE\", parameters \"PORVIN.INI\", directory "
        "\".\\MOX\\GENERATOR\\COMM\", hidden: not started: ";
    const std::size_t at = r.err.find(failed);
    ASSERT_NE(at, std::string::npos) << r.err;
    const std::string reason =
        r.err.substr(at + failed.size(), r.err.find("\r\n", at) - at - failed.size());
    // The system's words: a text before the code, no insert left unfilled.
    EXPECT_GT(reason.size(), std::string_view(c.error).size() + 1) << reason;
    EXPECT_TRUE(reason.ends_with(c.error)) << reason;
    EXPECT_EQ(reason.find("%1"), std::string::npos) << reason;
    EXPECT_EQ(reason.find("ShellExecute"), std::string::npos) << reason;
    // The start event did not exist before, the backend tells so.
    EXPECT_NE(
        r.err.find("event StartDumeraEvent (manual reset, initially not set): created, did not "
                   "exist\r\n"),
        std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("wait: timed out after "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("never set: StartDumeraEvent\r\n"), std::string::npos) << r.err;
    // Where the peer's own messages went: the event log (it has no output).
    EXPECT_NE(r.err.find("its own messages: the Application event log (source DUMERA)\r\n"),
              std::string::npos)
        << r.err;
    ExpectStarted(
        {"PELKAR_MTX", "MOX\\GENERATOR\\COMM\\PELKAR.EXE", "MOX\\GENERATOR\\COMM", "PORVIN.INI"});
    // Not a stop, which would wait out its time for DUMERA.
    win32test::TerminateProcessesUnder(root_);
    ASSERT_TRUE(WaitUntil([] { return !MutexExists("PELKAR_MTX"); }, 10000));
  }
}

// moxctrl rings the bell of each running peer after resetting its stop
// event, and the trace says so.
TEST_F(Installation, StopRingsEachRunningPeersBell) {
  ExpectQuietSuccess(Moxctrl("N"));
  RunResult r;
  {
    const TraceOn trace;
    r = Moxctrl("F");
  }
  EXPECT_EQ(r.exit_code, 0u);
  for (const char* event : {"StopPelkarEvent", "StopDumeraEvent"}) {
    EXPECT_NE(r.err.find(std::string("reset ") + event + ": done, now not set; its bell rung\r\n"),
              std::string::npos)
        << r.err;
  }
  EXPECT_NE(r.err.find("wait: all set after "), std::string::npos) << r.err;
}

// A JSON string literal as moxstat writes one.
std::string JsonText(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Ends a process outright, as the task manager does, and waits until it
// has ended: every thread of it.
bool Kill(std::uint32_t pid) {
  const HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return false;
  const bool killed = ::TerminateProcess(process, 9) != FALSE &&
                      ::WaitForSingleObject(process, 30000) == WAIT_OBJECT_0;
  ::CloseHandle(process);
  return killed;
}

// What moxstat tells of a peer that publishes its record, from the record:
// while it runs (its pid, its program's pid and command, ready), after a
// stop (how it ended, how its program ended), and after it was killed
// (stopped, as its mutex says, the record's run "ended without a word").
// The record lies in the user's folder, per session, named after the mutex.
TEST_F(Installation, MoxstatReadsThePeersRecordRunningStoppedAndKilled) {
  const std::string self_path = SelfPath();
  std::ofstream(At("MOX\\GENERATOR\\COMM\\PORVIN.INI"))
      << "[PELKAR]\ncommand = \"" << self_path << "\" --child-sleep\n";
  const std::string command = "\"" + self_path + "\" --child-sleep";
  const std::string pelkar = "MOX\\GENERATOR\\COMM\\PELKAR.EXE";

  // Running.
  ExpectQuietSuccess(Moxctrl("N"));
  const std::optional<ProcessView> peer = ProcessOf(pelkar.c_str());
  ASSERT_TRUE(peer);
  const std::vector<ProcessView> programs = win32test::ProcessesOf(self_path);
  ASSERT_EQ(programs.size(), 1u);
  RunResult r = Moxstat("--json PELKAR");
  EXPECT_EQ(r.exit_code, 0u) << r.out << r.err;
  for (const std::string& part : {std::string("\"state\":\"running\",\"detail\":true,\"pid\":") +
                                      std::to_string(peer->id) + ",",
                                  "\"program\":{\"pid\":" + std::to_string(programs[0].id) +
                                      ",\"command\":" + JsonText(command) + "}",
                                  std::string("\"readiness\":\"ready\"")}) {
    EXPECT_NE(r.out.find(part), std::string::npos) << part << "\nin: " << r.out;
  }
  r = Moxstat("PELKAR");
  EXPECT_NE(r.out.find("PELKAR  running, pid " + std::to_string(peer->id) + " since "),
            std::string::npos)
      << r.out;
  DWORD session = 0;
  ASSERT_TRUE(::ProcessIdToSessionId(::GetCurrentProcessId(), &session));
  const fs::path record = base_ / "user" / "moxctrl" / "records" /
                          ("session-" + std::to_string(session)) / "PELKAR_MTX.record";
  EXPECT_EQ(ReadWholeFile(record).rfind("MOXREC 1\n", 0), 0u) << record;

  // Another user's status (another %LOCALAPPDATA%) finds the mutex, not
  // this user's record.
  {
    fs::create_directories(base_ / "other");
    const win32test::ScopedVariable other(L"LOCALAPPDATA", (base_ / "other").wstring().c_str());
    r = Moxstat("--json PELKAR");
    EXPECT_NE(r.out.find("\"state\":\"running\",\"detail\":false"), std::string::npos) << r.out;
  }

  // Stopped on request.
  ExpectQuietSuccess(Moxctrl("F"));
  r = Moxstat("--json PELKAR");
  EXPECT_EQ(r.exit_code, 3u) << r.out << r.err;
  for (const std::string& part :
       {std::string("\"state\":\"stopped\",\"detail\":true,\"pid\":") + std::to_string(peer->id) +
            ",",
        std::string("\"end\":\"stopped on request\""), std::string("\"last_exit\":{\"status\":")}) {
    EXPECT_NE(r.out.find(part), std::string::npos) << part << "\nin: " << r.out;
  }

  // Killed: the record still says it runs; the free mutex says it does not.
  ExpectQuietSuccess(Moxctrl("N"));
  const std::optional<ProcessView> second = ProcessOf(pelkar.c_str());
  ASSERT_TRUE(second);
  ASSERT_TRUE(Kill(second->id));
  ASSERT_TRUE(WaitUntil([] { return !MutexExists("PELKAR_MTX"); }, 10000));
  EXPECT_NE(ReadWholeFile(record).find("\nstate=running\n"), std::string::npos);
  r = Moxstat("--json PELKAR");
  EXPECT_EQ(r.exit_code, 3u) << r.out << r.err;
  for (const std::string& part :
       {std::string("\"state\":\"stopped\",\"detail\":true,\"pid\":") + std::to_string(second->id) +
            ",",
        std::string("\"ended\":null,\"end\":\"ended without a word (killed, or it crashed)\"")}) {
    EXPECT_NE(r.out.find(part), std::string::npos) << part << "\nin: " << r.out;
  }
  r = Moxstat("PELKAR");
  EXPECT_NE(r.out.find("PELKAR  stopped, last run pid " + std::to_string(second->id)),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("ended without a word"), std::string::npos) << r.out;
}

// A job that ends everything in it when its last handle closes, as a remote
// shell, a CI runner or a terminal session holds the commands it runs.
class KillOnCloseJob {
 public:
  explicit KillOnCloseJob(bool breakaway_ok) : handle_(::CreateJobObjectA(nullptr, nullptr)) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | (breakaway_ok ? JOB_OBJECT_LIMIT_BREAKAWAY_OK : 0);
    if (handle_ != nullptr && !::SetInformationJobObject(handle_, JobObjectExtendedLimitInformation,
                                                         &limits, sizeof limits)) {
      Close();
    }
  }
  ~KillOnCloseJob() { Close(); }
  KillOnCloseJob(const KillOnCloseJob&) = delete;
  KillOnCloseJob& operator=(const KillOnCloseJob&) = delete;

  HANDLE get() const { return handle_; }
  void Close() {
    if (handle_ != nullptr) ::CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_;
};

// A program that sleeps inside the job: its end shows that the job has
// ended what it held.
HANDLE StartSleeperIn(HANDLE job) {
  std::string line = "\"" + SelfPath() + "\" --child-sleep";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                        nullptr, &startup, &info)) {
    return nullptr;
  }
  if (!::AssignProcessToJobObject(job, info.hProcess)) ::TerminateProcess(info.hProcess, 1);
  ::ResumeThread(info.hThread);
  ::CloseHandle(info.hThread);
  return info.hProcess;
}

// moxctrl started inside a kill-on-close job, which then closes. Where the
// job lets programs leave it, the peers are started outside it and keep
// running; where it does not, one line says so, and they end with it.
TEST_F(Installation, PeersStartedInsideAJobOutliveItWhereItAllows) {
  struct Case {
    const char* name;
    bool breakaway_ok;
  };
  for (const Case c : {
           Case{"breakaway allowed",   true },
           Case{"breakaway forbidden", false}
  }) {
    SCOPED_TRACE(c.name);
    KillOnCloseJob job(c.breakaway_ok);
    ASSERT_NE(job.get(), nullptr);
    const HANDLE sleeper = StartSleeperIn(job.get());
    ASSERT_NE(sleeper, nullptr);
    const RunResult r = win32test::Run(g_moxctrl, "B", root_, io_, 120000, job.get());
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.exit_code, 0u);
    EXPECT_EQ(r.out, "");
    for (const ExpectedPeer& peer : kGroups[3].members) ExpectStarted(peer);

    job.Close();
    EXPECT_EQ(::WaitForSingleObject(sleeper, 30000), WAIT_OBJECT_0) << "the job did not end";
    ::CloseHandle(sleeper);
    if (c.breakaway_ok) {
      EXPECT_EQ(r.err, "");
      // The job has ended what it held; the peers were never in it.
      EXPECT_EQ(Moxctrl("C").out,
                "statusLinks='E';statusRechts='F';statusInfComm='F';statusInfProc='S';");
      for (const ExpectedPeer& peer : kGroups[3].members) ExpectStarted(peer);
      ExpectQuietSuccess(Moxctrl("X"));
    } else {
      EXPECT_NE(r.err.find("the peers started now end when that job ends"), std::string::npos)
          << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_TRUE(WaitUntil([&] { return win32test::ProcessesUnder(root_).empty(); }, 30000))
          << "the peers outlived a job that kept them";
    }
    for (const ExpectedPeer& peer : kGroups[3].members) ExpectStopped(peer);
  }
}

// The version resource of both programs: product and file version are the
// project's one version.
TEST(VersionResource, BothProgramsCarryTheProjectVersion) {
  for (const std::string& program : {g_moxctrl, g_moxpeer}) {
    SCOPED_TRACE(program);
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeA(program.c_str(), &ignored);
    ASSERT_GT(size, 0u) << "no version resource";
    std::vector<char> block(size);
    ASSERT_TRUE(::GetFileVersionInfoA(program.c_str(), 0, size, block.data()));

    const auto text = [&](const char* name) {
      void* value = nullptr;
      UINT length = 0;
      const std::string path = std::string("\\StringFileInfo\\040904b0\\") + name;
      if (!::VerQueryValueA(block.data(), path.c_str(), &value, &length) || length == 0) {
        return std::string("(missing)");
      }
      return std::string(static_cast<const char*>(value));
    };
    EXPECT_EQ(text("ProductName"), "moxctrl");
    EXPECT_EQ(text("ProductVersion"), MOX_EXPECTED_VERSION);
    EXPECT_EQ(text("FileVersion"), MOX_EXPECTED_VERSION);
    EXPECT_NE(text("FileDescription"), "(missing)");

    void* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(::VerQueryValueA(block.data(), "\\", &fixed, &length));
    ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
    const auto* info = static_cast<const VS_FIXEDFILEINFO*>(fixed);
    const std::string numbers = std::to_string(HIWORD(info->dwFileVersionMS)) + "." +
                                std::to_string(LOWORD(info->dwFileVersionMS)) + "." +
                                std::to_string(HIWORD(info->dwFileVersionLS));
    EXPECT_EQ(numbers, MOX_EXPECTED_VERSION);
  }
}

// Both programs carry an application manifest: the user's own rights and
// no UAC virtualization (asInvoker), the supported Windows versions, long
// paths.
TEST(Manifest, BothProgramsCarryOne) {
  for (const std::string& program : {g_moxctrl, g_moxpeer}) {
    SCOPED_TRACE(program);
    const HMODULE module = ::LoadLibraryExA(program.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module, nullptr);
    const HRSRC found = ::FindResourceA(module, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(24));
    ASSERT_NE(found, nullptr) << "no manifest";
    const HGLOBAL loaded = ::LoadResource(module, found);
    const std::string manifest(static_cast<const char*>(::LockResource(loaded)),
                               ::SizeofResource(module, found));
    ::FreeLibrary(module);
    for (const char* part : {"requestedExecutionLevel level=\"asInvoker\"",
                             "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  // Windows 10 and 11
                             "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  // Windows 7
                             ">true</longPathAware>"}) {
      EXPECT_NE(manifest.find(part), std::string::npos) << part << " in\n" << manifest;
    }
  }
}

}  // namespace
}  // namespace mox

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--child-sleep") {
    ::Sleep(INFINITE);
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg.rfind("--moxctrl=", 0) == 0) {
      mox::g_moxctrl = mox::win32test::WindowsPath(std::string(arg.substr(10)));
    } else if (arg.rfind("--moxpeer=", 0) == 0) {
      mox::g_moxpeer = mox::win32test::WindowsPath(std::string(arg.substr(10)));
    } else if (arg.rfind("--moxstat=", 0) == 0) {
      mox::g_moxstat = mox::win32test::WindowsPath(std::string(arg.substr(10)));
    }
  }
  if (mox::g_moxctrl.empty() || mox::g_moxpeer.empty() || mox::g_moxstat.empty()) {
    std::fprintf(stderr,
                 "usage: %s --moxctrl=PATH --moxpeer=PATH --moxstat=PATH [GoogleTest options]\n",
                 argv[0]);
    return 2;
  }
  return RUN_ALL_TESTS();
}
