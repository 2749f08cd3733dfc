// The hidden, detached launch. The launched program is this test binary
// under a peer's executable name; it writes what it finds about its own
// process to a report file and then sets an event.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "child.h"
#include "platform/peer_objects.h"
#include "platform/system_ops.h"

namespace mox {

namespace test {

namespace {
// The launched program sets this event once its report is written; the fixture opens the same name
// spelled out, so the two spellings must stay equal.
constexpr const char* kReportEvent = "LaunchReportWritten";

// readlink adds no terminating NUL, so the string is built from the returned length, with one byte
// of the buffer left unused; a failed or empty read gives "?".
std::string Link(const std::string& path) {
  char target[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?";
}
}  // namespace

// Writes one name=value line per fact about this process, the format WaitForReport splits at the
// first '=', then sets the event; the exit code is 0 only when the event could be opened and set.
int RunLaunchReport(const char* report_path, int argc, char** argv) {
  std::ostringstream out;
  char cwd[PATH_MAX];
  out << "cwd=" << (::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?") << '\n';
  out << "argc=" << argc << '\n';
  for (int i = 0; i < argc; ++i) out << "arg" << i << '=' << argv[i] << '\n';
  // Descriptors 0 to 2 by what they point to; a detached launch is expected to leave all three on
  // /dev/null.
  for (int fd = 0; fd <= 2; ++fd) {
    out << "fd" << fd << '=' << Link("/proc/self/fd/" + std::to_string(fd)) << '\n';
  }
  std::string others;
  // Reading /proc/self/fd opens a descriptor of its own, which shows in the listing; its number,
  // the . and .. entries and 0 to 2 are skipped, so only inherited descriptors remain.
  if (DIR* dir = ::opendir("/proc/self/fd"); dir != nullptr) {
    const std::string own = std::to_string(::dirfd(dir));
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == ".." || name == "0" || name == "1" || name == "2" || name == own) {
        continue;
      }
      // Each as number->target with a trailing blank; an empty value means nothing else was open.
      others += name + "->" + Link("/proc/self/fd/" + name) + ' ';
    }
    ::closedir(dir);
  }
  out << "other_fds=" << others << '\n';
  // Yes only when this process leads its own session, which the tests expect of a detached launch.
  out << "session_leader=" << (::getsid(0) == ::getpid() ? "yes" : "no") << '\n';
  sigset_t blocked;
  ::sigprocmask(SIG_SETMASK, nullptr, &blocked);
  std::string blocked_list;
  std::string ignored_list;
  // Blocked masks and ignored dispositions survive exec, so anything listed here came through the
  // launch. sigaction with no new action only reads the disposition, and a number it refuses is
  // left out of the ignored list.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (::sigismember(&blocked, sig) == 1) blocked_list += std::to_string(sig) + ' ';
    struct sigaction action;
    if (::sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) {
      ignored_list += std::to_string(sig) + ' ';
    }
  }
  out << "blocked=" << blocked_list << '\n';
  out << "ignored=" << ignored_list << '\n';
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the event below is set.
  std::ofstream(report_path) << out.str();

  PeerObjects& peer = PlatformPeerObjects();
  const EventHandle done = peer.CreateOrOpenEvent(kReportEvent, true, false);
  return done && peer.SetEvent(done) ? 0 : 1;
}

}  // namespace test

namespace {

using test::TempDir;

using Report = std::map<std::string, std::string>;

class LaunchTest : public testing::Test {
 protected:
  // inst_ is built from tmp_, which works only because tmp_ is declared first and so is
  // constructed first.
  LaunchTest() : inst_(tmp_ / "inst") {
    ::setenv("MOX_OBJECT_DIR", (tmp_ / "objects").c_str(), 1);
    char cwd[PATH_MAX];
    // Saved for the destructor, which must leave the temporary installation before tmp_ removes
    // it; falls back to / when getcwd fails.
    old_cwd_ = ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "/";
    const std::string self = test::SelfExecutable();
    // The empty entry makes inst_ itself first: mkdir makes one level only, so parents must come
    // before their children.
    for (const char* dir :
         {"", "/MOX", "/MOX/GENERATOR", "/MOX/GENERATOR/MOX", "/MOX/GENERATOR/COMM"}) {
      EXPECT_EQ(::mkdir((inst_ + dir).c_str(), 0700), 0);
    }
    // Both program names are links to this test binary, so a launch runs it and it writes the
    // report; arg0 is expected to be the link's path, not the binary's.
    EXPECT_EQ(::symlink(self.c_str(), (inst_ + "/MOX/GENERATOR/MOX/KARN.EXE").c_str()), 0);
    EXPECT_EQ(::symlink(self.c_str(), (inst_ + "/CWDPEER.EXE").c_str()), 0);
    // An ordinary file without execute permission, for the not-a-program case.
    std::ofstream(inst_ + "/PORVIN.INI") << "[not a program]\n";
    EXPECT_EQ(::chdir(inst_.c_str()), 0);
    done_ = ops_.CreateOrOpenEvent("LaunchReportWritten", true, false);
    EXPECT_TRUE(done_);
  }

  // The body runs before tmp_ is destroyed, so the working directory is moved out before the
  // directory is removed.
  ~LaunchTest() override {
    PlatformPeerObjects().CloseEvent(done_);
    EXPECT_EQ(::chdir(old_cwd_.c_str()), 0);
    ::unsetenv("MOX_OBJECT_DIR");
  }

  // Launches with a descriptor open that is not close-on-exec, SIGUSR1
  // ignored and SIGUSR2 blocked: none of it may reach the program.
  // `error` receives errno as the launch left it.
  bool LaunchWithUntidyParent(const LaunchRequest& request, const std::string& report,
                              int* error = nullptr) {
    // Opened without O_CLOEXEC; other_fds in the report must still come back empty.
    const int stray = ::open("/dev/null", O_RDONLY);  // deliberately inheritable
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old_action;
    ::sigaction(SIGUSR1, &ignore, &old_action);
    sigset_t usr2;
    sigset_t old_mask;
    ::sigemptyset(&usr2);
    ::sigaddset(&usr2, SIGUSR2);
    ::sigprocmask(SIG_BLOCK, &usr2, &old_mask);
    ::setenv("MOX_TEST_REPORT", report.c_str(), 1);

    // Cleared first so a launch that sets nothing reads as 0, and read back before the restoring
    // calls below can change it.
    errno = 0;
    const bool launched = ops_.Launch(request);
    if (error != nullptr) *error = errno;

    ::unsetenv("MOX_TEST_REPORT");
    ::sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGUSR1, &old_action, nullptr);
    ::close(stray);
    return launched;
  }

  // Waits for the launched program's report.
  Report WaitForReport(const std::string& path) {
    Report report;
    EXPECT_EQ(ops_.WaitForEvents({&done_, 1}, true, 20000), WaitResult::all_signalled)
        << "the launched program did not report";
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
      const std::size_t eq = line.find('=');
      // Splits at the first '=', so a value may hold more of them; a line with none gives npos,
      // and npos + 1 wraps to 0, so key and value are both the whole line.
      report[line.substr(0, eq)] = line.substr(eq + 1);
    }
    // Reset so that the next launch's wait does not return at once on this report's signal.
    EXPECT_TRUE(ops_.ResetEvent(done_));
    return report;
  }

  TempDir tmp_;
  std::string inst_;
  std::string old_cwd_;
  SystemOps& ops_ = PlatformSystemOps();
  EventHandle done_;
};

TEST_F(LaunchTest, StartsTheProgramDetachedWithItsArgumentsAndDirectory) {
  const std::string karn = inst_ + "/MOX/GENERATOR/MOX/KARN.EXE";
  // In the local case, run from MOX/GENERATOR/COMM, the directory ..\MOX and the file
  // ..\MOX\KARN.EXE give arg0 COMM/../MOX/../MOX/KARN.EXE: the file is taken relative to the
  // directory and the path is left unresolved, while cwd resolves to MOX/GENERATOR/MOX.
  struct Case {
    const char* name;
    const char* cwd;  // the caller's, below the installation
    LaunchRequest request;
    std::string program;
    std::vector<std::string> args;
    std::string directory;
  };
  // clang-format off
  const Case cases[] = {
      {"file in the launch directory, parameters with quotes", "",
       {"open", "KARN.EXE", R"(KARN.INI "two words" say\"hi C:\dir\x.ini)", ".\\MOX\\GENERATOR\\MOX"},
       karn, {"KARN.INI", "two words", "say\"hi", R"(C:\dir\x.ini)"}, inst_ + "/MOX/GENERATOR/MOX"},
      {"no parameters at all, no directory", "",
       {"open", "MOX\\GENERATOR\\MOX\\KARN.EXE", nullptr, nullptr},
       karn, {}, inst_},
      {"empty parameter string", "",
       {"open", "CWDPEER.EXE", "", nullptr},
       inst_ + "/CWDPEER.EXE", {}, inst_},
      {"file not in the launch directory: found in the current one", "",
       {"open", "CWDPEER.EXE", "PORVIN.INI", "MOX\\GENERATOR\\MOX"},
       inst_ + "/CWDPEER.EXE", {"PORVIN.INI"}, inst_ + "/MOX/GENERATOR/MOX"},
      {"local mode: paths relative to the generator's COMM directory", "/MOX/GENERATOR/COMM",
       {"open", "..\\MOX\\KARN.EXE", "KARN.INI", "..\\MOX"},
       inst_ + "/MOX/GENERATOR/COMM/../MOX/../MOX/KARN.EXE", {"KARN.INI"}, inst_ + "/MOX/GENERATOR/MOX"},
  };
  // clang-format on
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chdir((inst_ + c.cwd).c_str()), 0);
    // A separate report file for each case.
    const std::string path = tmp_ / ("report" + std::to_string(n++));
    ASSERT_TRUE(LaunchWithUntidyParent(c.request, path));
    Report report = WaitForReport(path);
    EXPECT_EQ(report["arg0"], c.program);
    EXPECT_EQ(report["argc"], std::to_string(c.args.size() + 1));
    for (std::size_t i = 0; i < c.args.size(); ++i) {
      EXPECT_EQ(report["arg" + std::to_string(i + 1)], c.args[i]);
    }
    char real[PATH_MAX];
    // The program's getcwd gives a path without links or .. components, so the expected directory
    // is resolved the same way before comparing.
    ASSERT_NE(::realpath(c.directory.c_str(), real), nullptr);
    EXPECT_EQ(report["cwd"], real);
    EXPECT_EQ(report["fd0"], "/dev/null");
    EXPECT_EQ(report["fd1"], "/dev/null");
    EXPECT_EQ(report["fd2"], "/dev/null");
    EXPECT_EQ(report["other_fds"], "");
    // The program must lead its session and inherit neither the blocked SIGUSR2 nor the ignored
    // SIGUSR1.
    EXPECT_EQ(report["session_leader"], "yes");
    EXPECT_EQ(report["blocked"], "");
    EXPECT_EQ(report["ignored"], "");
  }
}

TEST_F(LaunchTest, WhatCannotBeStartedIsReportedAndHarmsNothing) {
  // Not executable, in the launch directory only.
  std::ofstream(inst_ + "/MOX/GENERATOR/MOX/TOLV.EXE") << "#!/bin/sh\n";
  // Set explicitly because the file's creation mode depends on the umask; the case needs it
  // without execute permission.
  ASSERT_EQ(::chmod((inst_ + "/MOX/GENERATOR/MOX/TOLV.EXE").c_str(), 0644), 0);
  struct Case {
    const char* name;
    LaunchRequest request;
    int error;  // errno after the launch: the reason the trace shows
  };
  // clang-format off
  const Case cases[] = {
      {"missing file",                          {"open", "NOPEER.EXE", "x", nullptr},               ENOENT},
      {"missing file, with a directory",        {"open", "NOPEER.EXE", "x", "MOX\\GENERATOR\\MOX"}, ENOENT},
      {"missing directory",                     {"open", "CWDPEER.EXE", nullptr, "MOX\\NOWHERE"},   ENOENT},
      {"missing directory, file named into it", {"open", "KARN.EXE", nullptr, "MOX\\NOWHERE"},      ENOENT},
      {"not a program",                         {"open", "PORVIN.INI", nullptr, nullptr},           EACCES},
      {"not executable, in the launch directory",
                                                {"open", "TOLV.EXE", "TOLV.INI", ".\\MOX\\GENERATOR\\MOX"},
                                                                                                    EACCES},
      {"a directory",                           {"open", "MOX", nullptr, nullptr},                  EACCES},
      {"no file",                               {"open", nullptr, nullptr, nullptr},                ENOENT},
      {"empty file",                            {"open", "", nullptr, nullptr},                     ENOENT},
      {"another verb",                          {"print", "CWDPEER.EXE", nullptr, nullptr},         EINVAL},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int error = 0;
    // Every case uses the same unused report path; a program that did start would set the event
    // that is checked after the loop.
    EXPECT_FALSE(LaunchWithUntidyParent(c.request, tmp_ / "unused", &error));
    // strerror names the errno that came back.
    EXPECT_EQ(error, c.error) << std::strerror(error);
  }
  // Nothing was started: no report came.
  EXPECT_EQ(ops_.WaitForEvents({&done_, 1}, true, 100), WaitResult::timed_out);
}

}  // namespace
}  // namespace mox
