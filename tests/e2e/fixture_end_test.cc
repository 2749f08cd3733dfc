// The fixture's promise, with real processes: a test's peers end with the
// test, also when the test is killed (as ctest kills a test past its
// time-out), and before its directory goes, which then goes too, with the
// default object directory of its installation and the private directory
// of a peer's notify socket. fixture_child.cc is the
// test that leaves the peers running.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "process_support.h"
#include "temp_dir.h"

namespace mox::e2e {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using support::Process;

// Far above what ending a few processes and removing a directory takes on
// a loaded machine.
constexpr milliseconds kCleanUp{30000};

// Live processes working or running a program under `root`.
std::vector<Process> WorkingUnder(const fs::path& root) {
  std::vector<Process> found;
  const std::string prefix = root.string() + "/";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_error;
    const std::string cwd = fs::read_symlink(entry.path() / "cwd", link_error).string();
    if (link_error || !cwd.starts_with(prefix) || support::Ended(std::stoi(name))) continue;
    Process p;
    p.pid = std::stoi(name);
    p.cwd = cwd;
    p.argv = support::SplitNuls(support::ReadFile(entry.path() / "cmdline"));
    found.push_back(std::move(p));
  }
  return found;
}

// Waits until `path` has been removed; true when it has.
bool AwaitRemoval(const fs::path& path, milliseconds within) {
  const int watch = ::inotify_init1(IN_CLOEXEC);
  if (watch < 0) return false;
  bool gone = ::inotify_add_watch(watch, path.c_str(), IN_DELETE_SELF) < 0 && errno == ENOENT;
  if (!gone) {
    pollfd p{watch, POLLIN, 0};
    gone = ::poll(&p, 1, static_cast<int>(within.count())) == 1;
  }
  ::close(watch);
  return gone && !fs::exists(path);
}

// The child's direct children, as ctest kills a test's process tree.
void KillChildrenOf(pid_t parent) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = support::ReadFile(entry.path() / "stat");
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 4 >= stat.size()) continue;
    if (std::stoi(stat.substr(paren + 4)) == parent) ::kill(std::stoi(name), SIGKILL);
  }
}

TEST(FixtureEnd, PeersEndWithTheTestAndTheRootGoes) {
  struct Case {
    const char* name;
    bool killed;
  };
  const Case cases[] = {
      {"the test ends",      false},
      {"the test is killed", true },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const mox::testing::ScopedTempDir io;
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    std::vector<std::string> args = {FIXTURE_CHILD_PATH,
                                     "--gtest_filter=Installation.LeavesPeersRunning"};
    std::vector<std::string> env = support::EnvironmentWith(
        {std::string("MOX_FIXTURE_CHILD_END=") + (c.killed ? "wait" : "end")}, {"MOX_OBJECT_DIR"});
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (io.path() / "out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_adddup2(&actions, report[1], 3);
    pid_t child = -1;
    const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(report[1]);
    ASSERT_EQ(spawned, 0);

    // The child's report, once its peers run.
    std::string text;
    char buffer[512];
    for (pollfd p{report[0], POLLIN, 0}; ::poll(&p, 1, static_cast<int>(kCleanUp.count())) == 1;) {
      const ssize_t n = ::read(report[0], buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(report[0]);
    std::istringstream lines(text);
    fs::path root, objects, default_dir, notify_dir;
    lines >> root >> objects >> default_dir >> notify_dir;
    if (c.killed) {
      ::kill(child, SIGKILL);
      KillChildrenOf(child);
    }
    const int ended = support::Reap(child);
    ASSERT_FALSE(notify_dir.empty())
        << "no report from the child: " << support::ReadFile(io.path() / "out");
    if (!c.killed) {
      EXPECT_EQ(ended, 0) << support::ReadFile(io.path() / "out");
    }

    EXPECT_TRUE(AwaitRemoval(root, kCleanUp)) << root << " is still there";
    for (const Process& p : support::ProcessesWith("MOX_OBJECT_DIR=" + objects.string())) {
      ADD_FAILURE() << "left running: " << p.pid << ' ' << ::testing::PrintToString(p.argv);
    }
    for (const Process& p : WorkingUnder(root)) {
      ADD_FAILURE() << "left running: " << p.pid << ' ' << ::testing::PrintToString(p.argv);
    }
    EXPECT_FALSE(fs::exists(default_dir)) << default_dir << " is still there";
    EXPECT_FALSE(fs::exists(notify_dir)) << notify_dir << " is still there";

    // What a failure left behind, so that it harms no other test.
    support::KillAll(support::ProcessesWith("MOX_OBJECT_DIR=" + objects.string()));
    support::KillAll(WorkingUnder(root));
    std::error_code ignored;
    fs::remove_all(root, ignored);
    fs::remove_all(default_dir, ignored);
    fs::remove_all(notify_dir, ignored);
  }
}

}  // namespace
}  // namespace mox::e2e
