// A test run by fixture_end_test.cc, not by ctest: it leaves peers running
// in its installation, as a failing or killed test does, and tells the test
// that runs it where. With MOX_FIXTURE_CHILD_END=wait it then waits to be
// killed; otherwise it ends, and its fixture cleans up.
//
// Descriptor 3 takes the report, three lines: the root, the object
// directory and the default object directory of the installation.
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
  // KARN with a program under its keeper, and the rest of its group.
  support::WriteFile(KarnDir() / "KARN.INI", "[KARN]\ncommand = sleep 1000\n");
  ASSERT_EQ(Ctl("S").exit_code, 0);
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
  const std::string report = root_.string() + "\n" + objects_.string() + "\n" + default_dir + "\n";
  ASSERT_EQ(::write(kReportFd, report.data(), report.size()), static_cast<ssize_t>(report.size()));
  ::close(kReportFd);

  const char* end = std::getenv("MOX_FIXTURE_CHILD_END");
  if (end != nullptr && std::string(end) == "wait") {
    for (;;) ::pause();
  }
}

}  // namespace
}  // namespace mox::e2e
