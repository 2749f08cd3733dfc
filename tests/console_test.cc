// The real moxctrl process: its bytes on standard output and error, its exit
// code and the status file, for the cases where the process start-up and
// the platform layer matter.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "guardian.h"
#include "process_support.h"
#include "temp_dir.h"
#include "trace_lines.h"

namespace mox {
namespace {

namespace fs = std::filesystem;
using support::ReadFile;
using Transcript = support::Outcome;

constexpr char kTraceVariable[] = "MOXCTRL_TRACE";

// Runs moxctrl in `cwd` with the given arguments and object directory, and
// the entries `env` ("NAME=value") added to the environment. MOXCTRL_TRACE
// is taken out unless `env` sets it.
Transcript RunMoxctrl(const std::vector<std::string>& args, const fs::path& cwd,
                      const fs::path& object_dir, const std::vector<std::string>& env = {}) {
  const fs::path out_path = cwd / ".stdout";
  const fs::path err_path = cwd / ".stderr";
  std::vector<std::string> argv = {MOXCTRL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> set = {"MOX_OBJECT_DIR=" + object_dir.string()};
  set.insert(set.end(), env.begin(), env.end());
  const auto started = support::Clock::now();
  const pid_t pid = support::SpawnRedirected(
      argv, cwd, support::EnvironmentWith(set, {kTraceVariable}), out_path, err_path);
  const Transcript t = support::Collect(pid, started, out_path, err_path, std::chrono::seconds(60));
  fs::remove(out_path);
  fs::remove(err_path);
  return t;
}

// The file's content, or "(none)" when there is no such file.
std::string ContentOrNone(const fs::path& path) {
  return fs::exists(path) ? ReadFile(path) : std::string("(none)");
}

constexpr char kNothingRuns[] =
    "statusLinks='E';statusRechts='F';statusInfComm='F';statusInfProc='E';";

class ConsoleTest : public ::testing::Test {
 protected:
  // A peer a test leaves running ends with the test, even when the test is
  // killed, and before the directory goes (guardian.h).
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(guardian_.Start(root_.path(), error)) << error;
    objects_ = root_.path() / "objects";
    work_ = root_.path() / "work";
    fs::create_directory(objects_);
    fs::permissions(objects_, fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directory(work_);
  }

  void TearDown() override {
    std::string error;
    EXPECT_TRUE(guardian_.Finish(std::chrono::seconds(60), error)) << error;
  }

  testing::ScopedTempDir root_;
  support::Guardian guardian_;
  fs::path objects_;
  fs::path work_;
};

TEST_F(ConsoleTest, UsageTextAndExitCodeForAWrongArgumentCount) {
  for (const auto& args : {
           std::vector<std::string>{   },
           std::vector<std::string>{ "C", "C"}
  }) {
    SCOPED_TRACE(args.size());
    const Transcript t = RunMoxctrl(args, work_, objects_);
    EXPECT_EQ(t.exit_code, 1);
    EXPECT_EQ(t.out, "moxctrl Param S/E/N/F/B/X/A/D\nBei lokalem Aufruf Param s/n");
    EXPECT_EQ(t.err, "");
  }
  EXPECT_FALSE(fs::exists(work_ / "MOXCTRL.DAT"));
}

TEST_F(ConsoleTest, StatusWithNothingRunningPrintsAndWritesTheFile) {
  for (const char* letter : {"C", "c", "check"}) {
    SCOPED_TRACE(letter);
    const Transcript t = RunMoxctrl({letter}, work_, objects_);
    EXPECT_EQ(t.exit_code, 0);
    EXPECT_EQ(t.out, kNothingRuns);
    EXPECT_EQ(t.err, "");
    EXPECT_EQ(ReadFile(work_ / "MOXCTRL.DAT"), "EFFE");
  }
}

// Letters without a row touch nothing, so not even a refused object
// directory is noticed.
TEST_F(ConsoleTest, LetterWithoutARowTouchesNoObject) {
  fs::permissions(objects_, fs::perms::all, fs::perm_options::replace);
  for (const char* arg : {"G", "z", "1", "", "\xff"}) {
    SCOPED_TRACE(arg);
    const Transcript t = RunMoxctrl({arg}, work_, objects_);
    EXPECT_EQ(t.exit_code, 0);
    EXPECT_EQ(t.out, "");
    EXPECT_EQ(t.err, "");
  }
}

// Nothing could be looked at: the report still comes out as the command
// defines it, but the reason is said on standard error.
TEST_F(ConsoleTest, RefusedObjectDirectoryIsNamedOnStandardError) {
  fs::permissions(objects_, fs::perms::all, fs::perm_options::replace);
  const Transcript t = RunMoxctrl({"C"}, work_, objects_);
  EXPECT_EQ(t.exit_code, 0);
  EXPECT_EQ(t.out, kNothingRuns);
  EXPECT_NE(t.err.find(objects_.string()), std::string::npos) << t.err;
  EXPECT_EQ(std::count(t.err.begin(), t.err.end(), '\n'), 1) << t.err;
}

// A stop of a group that nobody answers would wait its full time; with the
// object directory refused every event is null and the wait fails at once.
TEST_F(ConsoleTest, StopWithRefusedObjectDirectoryEndsAtOnce) {
  fs::permissions(objects_, fs::perms::all, fs::perm_options::replace);
  const auto started = std::chrono::steady_clock::now();
  const Transcript t = RunMoxctrl({"E"}, work_, objects_);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(t.exit_code, 0);
  EXPECT_EQ(t.out, "");
  EXPECT_EQ(std::count(t.err.begin(), t.err.end(), '\n'), 1) << t.err;
}

// Standard error without the trace's lines, and how many there were.
std::pair<std::string, int> WithoutTraceLines(const std::string& err) {
  std::string rest;
  int count = 0;
  std::size_t at = 0;
  while (at < err.size()) {
    const std::size_t end = err.find('\n', at);
    const std::size_t next = end == std::string::npos ? err.size() : end + 1;
    const std::string line = err.substr(at, next - at);
    if (end != std::string::npos && AfterStamp(line)) {
      ++count;
    } else {
      rest += line;
    }
    at = next;
  }
  return {rest, count};
}

// The trace is asked for by MOXCTRL_TRACE=1 alone. With any other value
// every byte is as without the variable: standard output, standard error,
// the exit code and the status file. With it, standard error gains the
// trace's stamped lines and nothing else changes.
TEST_F(ConsoleTest, TraceChangesNothingButAddsStampedLinesWhenAskedFor) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool refuse_objects;  // every object fails at once, so no wait lasts
  };
  const std::vector<Case> cases{
      {"no argument",             {},         false},
      {"two arguments",           {"C", "C"}, false},
      {"status",                  {"C"},      false},
      {"letter without a row",    {"G"},      false},
      {"status, objects refused", {"c"},      true },
      {"start, objects refused",  {"S"},      true },
      {"stop, objects refused",   {"x"},      true },
  };
  const fs::path status_file = work_ / "MOXCTRL.DAT";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::permissions(objects_, c.refuse_objects ? fs::perms::all : fs::perms::owner_all,
                    fs::perm_options::replace);
    const auto run = [&](const std::vector<std::string>& env) {
      fs::remove(status_file);
      const Transcript t = RunMoxctrl(c.args, work_, objects_, env);
      EXPECT_FALSE(t.hung);
      return std::pair{t, ContentOrNone(status_file)};
    };
    const auto [plain, plain_file] = run({});

    for (const char* value : {"0", "", "yes", "11", " 1", "1 "}) {
      SCOPED_TRACE(std::string("MOXCTRL_TRACE='") + value + "'");
      const auto [t, file] = run({std::string(kTraceVariable) + "=" + value});
      EXPECT_EQ(t.exit_code, plain.exit_code);
      EXPECT_EQ(t.out, plain.out);
      EXPECT_EQ(t.err, plain.err);
      EXPECT_EQ(file, plain_file);
    }

    const auto [traced, traced_file] = run({std::string(kTraceVariable) + "=1"});
    EXPECT_EQ(traced.exit_code, plain.exit_code);
    EXPECT_EQ(traced.out, plain.out);
    EXPECT_EQ(traced_file, plain_file);
    const auto [rest, lines] = WithoutTraceLines(traced.err);
    EXPECT_EQ(rest, plain.err);
    EXPECT_GE(lines, 2) << traced.err;  // at least the first and the last
    EXPECT_NE(traced.err.find("exit code " + std::to_string(plain.exit_code) + "\n"),
              std::string::npos)
        << traced.err;
  }
}

// A group whose second peer's program is missing: the trace says why its
// launch failed and, after the start wait, names its start event as the one
// never set; the first peer started and answered, so it is not named.
TEST_F(ConsoleTest, TraceNamesTheFailedLaunchAndTheEventNeverSet) {
  const fs::path comm = work_ / "MOX" / "GENERATOR" / "COMM";
  fs::create_directories(comm);
  fs::create_symlink(MOXPEER_PATH, comm / "PELKAR.EXE");

  const Transcript t = RunMoxctrl({"N"}, work_, objects_, {std::string(kTraceVariable) + "=1"});
  EXPECT_EQ(t.exit_code, 0);
  EXPECT_EQ(t.out, "");
  // Beside the installation's path, the directory as Linux finds it.
  const std::string real = " (" + fs::canonical(comm).string() + ")";
  EXPECT_NE(t.err.find("launch open file \"PELKAR.EXE\", parameters \"PORVIN.INI\", directory "
                       "\".\\MOX\\GENERATOR\\COMM\"" +
                       real + ", hidden: started\n"),
            std::string::npos)
      << t.err;
  EXPECT_NE(
      t.err.find("launch open file \"DUMERA.EXE\", parameters \"PORVIN.INI\", directory "
                 "\".\\MOX\\GENERATOR\\COMM\"" +
                 real + ", hidden: not started: " + std::string(std::strerror(ENOENT)) + "\n"),
      std::string::npos)
      << t.err;
  EXPECT_NE(t.err.find("wait for all of 2 events (StartPelkarEvent, StartDumeraEvent), time-out "
                       "15000 ms\n"),
            std::string::npos)
      << t.err;
  EXPECT_NE(t.err.find("wait: timed out after "), std::string::npos) << t.err;
  EXPECT_NE(t.err.find("never set: StartDumeraEvent\n"), std::string::npos) << t.err;
  EXPECT_NE(t.err.find("  StartDumeraEvent is DUMERA's (mutex DUMERA_MTX): not running: it ended "
                       "or never started; its own messages: syslog tag DUMERA (journalctl -t "
                       "DUMERA)\n"),
            std::string::npos)
      << t.err;

  // PELKAR runs on; it is found by the object directory it was given.
  for (const support::Process& p : support::ProcessesWith("MOX_OBJECT_DIR=" + objects_.string())) {
    ::kill(p.pid, SIGKILL);
    EXPECT_TRUE(support::AwaitEnd(p.pid, std::chrono::seconds(5)));
  }
}

}  // namespace
}  // namespace mox
