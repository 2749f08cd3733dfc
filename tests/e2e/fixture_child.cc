// A test run by fixture_end_test.cc, not by ctest: it leaves peers running
// in its installation, as a failing or killed test does, and tells the test
// that runs it where. With MOX_FIXTURE_CHILD_END=wait it then waits to be
// killed; otherwise it ends, and its fixture cleans up.
//
// Descriptor 3 takes the report, four lines: the root, the object
// directory, the default object directory of the installation and the
// private directory of TOLV's notify socket.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "installation.h"

namespace mox::e2e {
namespace {

constexpr int kReportFd = 3;

TEST_F(Installation, LeavesPeersRunning) {
  // The report descriptor is this process's alone.
  ASSERT_EQ(::fcntl(kReportFd, F_SETFD, FD_CLOEXEC), 0);
  // KARN with a program under its keeper, TOLV with one that tells its
  // readiness through the socket TOLV makes in a directory of its own, and
  // the rest of their group.
  support::WriteFile(KarnDir() / "KARN.INI", "[KARN]\ncommand = sleep 1000\n");
  support::WriteFile(KarnDir() / "TOLV.INI",
                     "[TOLV]\ncommand = " NOTIFY_PROGRAM_PATH " 0\nready = notify\n");
  ASSERT_EQ(Ctl("S").exit_code, 0);
  const std::vector<Process> notifier = AwaitCount(
      [&] {
        std::vector<Process> found;
        for (Process& p : Processes()) {
          if (p.exe == NOTIFY_PROGRAM_PATH) found.push_back(std::move(p));
        }
        return found;
      },
      1);
  ASSERT_EQ(notifier.size(), 1u);
  std::string notify_dir;
  for (const std::string& entry : support::SplitNuls(
           support::ReadFile("/proc/" + std::to_string(notifier[0].pid) + "/environ"))) {
    if (entry.starts_with("NOTIFY_SOCKET=/")) notify_dir = fs::path(entry.substr(14)).parent_path();
  }
  ASSERT_TRUE(notify_dir.find("/moxpeer-") != std::string::npos) << notify_dir;
  // A group started without MOX_OBJECT_DIR: its peers use the
  // installation's default directory, and carry nothing of this test in
  // their environment.
  const fs::path out = io_ / "default.out";
  const fs::path err = io_ / "default.err";
  const auto start = Clock::now();
  const pid_t b = support::SpawnRedirected(
      {MOXCTRL_PATH, "B"}, install_, support::EnvironmentWith({}, {"MOX_OBJECT_DIR"}), out, err);
  ASSERT_EQ(support::Collect(b, start, out, err, kPrompt).exit_code, 0);
  ASSERT_EQ(AwaitCount([&] { return Programs({"sleep", "1000"}); }, 1).size(), 1u);

  struct stat mox {};
  ASSERT_EQ(::stat((install_ / "MOX").c_str(), &mox), 0);
  char default_dir[96];
  std::snprintf(default_dir, sizeof default_dir, "/tmp/moxctrl-%u.%llx.%llu",
                static_cast<unsigned>(mox.st_uid), static_cast<unsigned long long>(mox.st_dev),
                static_cast<unsigned long long>(mox.st_ino));
  const std::string report =
      root_.string() + "\n" + objects_.string() + "\n" + default_dir + "\n" + notify_dir + "\n";
  ASSERT_EQ(::write(kReportFd, report.data(), report.size()), static_cast<ssize_t>(report.size()));
  ::close(kReportFd);

  const char* end = std::getenv("MOX_FIXTURE_CHILD_END");
  if (end != nullptr && std::string(end) == "wait") {
    for (;;) ::pause();
  }
}

}  // namespace
}  // namespace mox::e2e
