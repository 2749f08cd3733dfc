// Where the named objects live, and what keeps that place usable: the
// default directory and its refusal when taken, the shared flock that temp
// cleaners respect, and the directory made anew, objects and all, when it
// is removed under running peers. The watch is tested on the directory
// object itself; the rest with real moxctrl and moxpeer processes in a
// temporary installation made by tools/make-demo.
#include <errno.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "installation_dirs.h"
#include "platform/linux/mutex_file.h"
#include "platform/linux/object_directory.h"
#include "platform/linux/object_layout.h"
#include "platform/linux/ofd_lock.h"
#include "process_support.h"

namespace mox {
namespace {

namespace fs = std::filesystem;
using platform_linux::ObjectDirectory;
using std::chrono::milliseconds;
using support::Clock;
using support::Outcome;
using support::Process;
using support::StatusLine;

// Far below every start and stop time-out, far above what a prompt command
// or a restore takes even on a loaded machine.
constexpr milliseconds kPrompt{5000};

// Checks `condition` every few milliseconds until it holds or `within` has
// passed; returns its last value.
bool WaitUntil(const std::function<bool()>& condition, milliseconds within) {
  const auto end = Clock::now() + within;
  for (;;) {
    if (condition()) return true;
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
}

struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;
  uid_t uid = 0;
  bool operator==(const Identity& o) const { return dev == o.dev && ino == o.ino; }
};

Identity IdentityOf(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {st.st_dev, st.st_ino, st.st_mode, st.st_uid};
}

Identity IdentityOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {};
  return {st.st_dev, st.st_ino, st.st_mode, st.st_uid};
}

// True when /proc/locks shows a shared flock by `pid` on the inode.
bool HoldsSharedFlock(pid_t pid, ino_t inode) {
  std::istringstream locks(support::ReadFile("/proc/locks"));
  const std::string owner = std::to_string(pid);
  const std::string file_suffix = ":" + std::to_string(inode);
  for (std::string line; std::getline(locks, line);) {
    // "1: FLOCK  ADVISORY  READ  1234 fe:01:5678 0 EOF"
    std::istringstream fields(line);
    std::string number, kind, advisory, access, lock_pid, file;
    fields >> number >> kind >> advisory >> access >> lock_pid >> file;
    if (kind == "FLOCK" && access == "READ" && lock_pid == owner &&
        file.size() > file_suffix.size() &&
        file.compare(file.size() - file_suffix.size(), file_suffix.size(), file_suffix) == 0) {
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// The watch, on an ObjectDirectory of this process.

class DirectoryWatchTest : public ::testing::Test {
 protected:
  DirectoryWatchTest() {
    std::string pattern = (fs::temp_directory_path() / "mox-namespace-XXXXXX").string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    objects_ = root_ / "objects";
    ::setenv("MOX_OBJECT_DIR", objects_.c_str(), 1);
  }
  ~DirectoryWatchTest() override {
    ::unsetenv("MOX_OBJECT_DIR");
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // A restore function that counts its calls and keeps the last view.
  struct Restores {
    std::mutex mu;
    std::condition_variable changed;
    int calls = 0;
    int last_fd = -1;
    std::function<void(const ObjectDirectory::View&)> then;

    std::function<void(const ObjectDirectory::View&)> Function() {
      return [this](const ObjectDirectory::View& view) {
        if (then) then(view);
        std::lock_guard lock(mu);
        ++calls;
        last_fd = view.fd;
        changed.notify_all();
      };
    }
    // Waits until there were `n` calls; the count then.
    int AwaitCalls(int n) {
      std::unique_lock lock(mu);
      changed.wait_for(lock, kPrompt, [&] { return calls >= n; });
      return calls;
    }
    int Calls() {
      std::lock_guard lock(mu);
      return calls;
    }
    int LastFd() {
      std::lock_guard lock(mu);
      return last_fd;
    }
  };

  fs::path root_;
  fs::path objects_;
};

TEST_F(DirectoryWatchTest, DirectoryThatGoesIsMadeAnewAndWatchedAgain) {
  auto directory = std::make_unique<ObjectDirectory>();
  const ObjectDirectory::View first = directory->Get();
  ASSERT_GE(first.fd, 0);
  Restores restores;
  Restores ignored;
  directory->WatchForRemoval(restores.Function());
  directory->WatchForRemoval(ignored.Function());  // already watching: does nothing

  struct Way {
    const char* name;
    std::function<void()> remove;
  };
  const Way ways[] = {
      {"removed with its contents",
       [&] {
         std::FILE* f = std::fopen((objects_ / "left.mutex").c_str(), "w");
         if (f != nullptr) std::fclose(f);
         fs::remove_all(objects_);
       }                                                                          },
      {"renamed away",              [&] { fs::rename(objects_, root_ / "moved"); }},
      {"removed again",             [&] { fs::remove_all(objects_); }             },
  };
  int expected_calls = 0;
  std::vector<int> earlier_fds = {first.fd};
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    way.remove();
    ASSERT_EQ(restores.AwaitCalls(++expected_calls), expected_calls);
    const ObjectDirectory::View now = directory->Get();
    EXPECT_EQ(now.fd, restores.LastFd());
    const Identity made = IdentityOf(objects_);
    EXPECT_TRUE(made == IdentityOf(now.fd)) << "the view is the directory now at the path";
    EXPECT_TRUE(S_ISDIR(made.mode));
    EXPECT_EQ(made.mode & 07777, 0700u);
    EXPECT_EQ(made.uid, ::geteuid());
    EXPECT_TRUE(HoldsSharedFlock(::getpid(), made.ino));
    // Descriptors of earlier directories stay open for operations that may
    // still be using them.
    for (const int fd : earlier_fds) EXPECT_TRUE(IdentityOf(fd).ino != 0) << fd;
    earlier_fds.push_back(now.fd);
  }
  EXPECT_EQ(ignored.Calls(), 0);

  // Other entries of the parent come and go without a restore.
  fs::create_directory(root_ / "other");
  fs::remove_all(root_ / "other");
  fs::remove_all(root_ / "moved");
  fs::remove_all(objects_);
  EXPECT_EQ(restores.AwaitCalls(expected_calls + 1), expected_calls + 1);

  // The watch thread ends with the object, at once.
  const auto start = Clock::now();
  directory.reset();
  EXPECT_LT(Clock::now() - start, kPrompt);
}

TEST_F(DirectoryWatchTest, HeldMutexIsHeldAgainInTheNewDirectory) {
  ObjectDirectory directory;
  const ObjectDirectory::View first = directory.Get();
  ASSERT_GE(first.fd, 0);
  std::shared_ptr<platform_linux::HeldMutex> mutex =
      platform_linux::HoldMutexFile(first, "PELKAR_MTX.mutex");
  ASSERT_TRUE(mutex);
  ASSERT_TRUE(platform_linux::MutexExists(first, "PELKAR_MTX.mutex"));
  const int old_file = ::openat(first.fd, "PELKAR_MTX.mutex", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(old_file, 0);

  Restores restores;
  bool reinstated = false;
  restores.then = [&](const ObjectDirectory::View& view) { reinstated = mutex->Reinstate(view); };
  directory.WatchForRemoval(restores.Function());
  fs::remove_all(objects_);
  ASSERT_EQ(restores.AwaitCalls(1), 1);
  EXPECT_TRUE(reinstated);
  EXPECT_TRUE(platform_linux::MutexExists(directory.Get(), "PELKAR_MTX.mutex"));
  EXPECT_FALSE(platform_linux::LockedByOthers(old_file, platform_linux::kHandleByte))
      << "the old file is let go";
  ::close(old_file);
  mutex.reset();
  EXPECT_FALSE(platform_linux::MutexExists(directory.Get(), "PELKAR_MTX.mutex"));
}

// ---------------------------------------------------------------------------
// Real processes.

class Namespace : public support::InstallationDirs {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MakeDirectories("mox-namespace"));
    const Outcome made = Run({"/bin/bash", MAKE_DEMO_PATH, install_.string(), MOXPEER_PATH}, root_,
                             {"MOX_OBJECT_DIR=" + objects_.string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }

  void TearDown() override {
    support::KillAll(support::ProcessesWith("MOX_OBJECT_DIR=" + objects_.string()));
    RemoveDirectories();
  }

  // Runs a program to its end with exactly `env` in front of this process's
  // environment (and without MOX_OBJECT_DIR unless `env` sets it); one still
  // running after `limit` is killed and counts as hung.
  Outcome Run(const std::vector<std::string>& args, const fs::path& cwd,
              const std::vector<std::string>& env, milliseconds limit = milliseconds(10000)) const {
    const fs::path out = io_ / "out";
    const fs::path err = io_ / "err";
    const auto start = Clock::now();
    const pid_t pid = support::SpawnRedirected(
        args, cwd, support::EnvironmentWith(env, {"MOX_OBJECT_DIR"}), out, err);
    return support::Collect(pid, start, out, err, limit);
  }

  // moxctrl with this test's object directory.
  Outcome Ctl(const std::string& letter) const {
    return Run({MOXCTRL_PATH, letter}, install_, {"MOX_OBJECT_DIR=" + objects_.string()});
  }

  std::string Status() const {
    const Outcome o = Ctl("C");
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_EQ(o.err, "");
    return support::ReadFile(install_ / "MOXCTRL.DAT");
  }

  std::vector<Process> Peers() const {
    std::vector<Process> peers;
    const std::string program = fs::canonical(MOXPEER_PATH).string();
    for (Process& p : support::ProcessesWith("MOX_OBJECT_DIR=" + objects_.string())) {
      if (p.exe == program) peers.push_back(std::move(p));
    }
    return peers;
  }
};

// Peers outlive a removal of their directory (a hand's rm -rf; RemoveIPC
// did the same to the old default under /dev/shm): they make it anew with
// their objects, so the status sees them, a start does not run second
// copies, and a stop reaches them.
TEST_F(Namespace, PeersRestoreTheirRemovedDirectory) {
  for (const char* letter : {"N", "B"}) {
    const Outcome start = Ctl(letter);
    ASSERT_EQ(start.exit_code, 0);
    ASSERT_LT(start.took, kPrompt);
  }
  ASSERT_EQ(Status(), "ENFS");
  // A peer whose group did not wait for it may still be inside its exec.
  std::vector<Process> peers;
  ASSERT_TRUE(WaitUntil([&] { return (peers = Peers()).size() == 4; }, kPrompt)) << peers.size();

  fs::remove_all(objects_);
  std::string status;
  ASSERT_TRUE(WaitUntil([&] { return (status = Status()) == "ENFS"; }, kPrompt))
      << "status after the removal: " << status;
  EXPECT_EQ(IdentityOf(objects_).mode & 07777, 0700u);

  const Outcome again = Ctl("N");
  EXPECT_LT(again.took, kPrompt);
  EXPECT_EQ(Peers().size(), peers.size()) << "a start ran second copies";

  for (const char* letter : {"F", "X"}) {
    SCOPED_TRACE(letter);
    const Outcome stop = Ctl(letter);
    EXPECT_FALSE(stop.hung);
    EXPECT_LT(stop.took, kPrompt);
  }
  for (const Process& p : peers) EXPECT_TRUE(support::AwaitEnd(p.pid, kPrompt)) << p.argv[0];
  EXPECT_EQ(Status(), "EFFE");
}

// With nobody left to restore it, the next command simply makes it anew.
TEST_F(Namespace, RemovedDirectoryWithoutPeersIsMadeByTheNextCommand) {
  ASSERT_EQ(Status(), "EFFE");
  fs::remove_all(objects_);
  const Outcome o = Ctl("C");
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.out, StatusLine("EFFE"));
  EXPECT_EQ(o.err, "");
  const Identity made = IdentityOf(objects_);
  EXPECT_TRUE(S_ISDIR(made.mode));
  EXPECT_EQ(made.mode & 07777, 0700u);
}

// A running peer holds a shared flock on the directory, so an age-based
// cleaner's exclusive one fails and it skips the directory. A command does
// not wait for or fail on a lock it cannot have.
TEST_F(Namespace, EveryUserOfTheDirectoryHoldsASharedFlock) {
  ASSERT_EQ(Status(), "EFFE");
  {
    const int cleaner = ::open(objects_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(cleaner, 0);
    ASSERT_EQ(::flock(cleaner, LOCK_EX | LOCK_NB), 0);
    const Outcome o = Ctl("C");
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_EQ(o.out, StatusLine("EFFE"));
    EXPECT_EQ(o.err, "");
    EXPECT_LT(o.took, kPrompt);
    ::close(cleaner);
  }

  ASSERT_EQ(Ctl("B").exit_code, 0);
  ASSERT_EQ(Status(), "EFFS");
  const ino_t inode = IdentityOf(objects_).ino;
  for (const Process& p : Peers()) {
    SCOPED_TRACE(p.argv.empty() ? "?" : p.argv[0]);
    EXPECT_TRUE(HoldsSharedFlock(p.pid, inode)) << support::ReadFile("/proc/locks");
  }
  const int cleaner = ::open(objects_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(cleaner, 0);
  const int locked = ::flock(cleaner, LOCK_EX | LOCK_NB);
  const int error = errno;
  EXPECT_EQ(locked, -1) << "a cleaner could take the directory";
  EXPECT_EQ(error, EWOULDBLOCK);
  ::close(cleaner);
  EXPECT_LT(Ctl("X").took, kPrompt);
}

// The default directory, /tmp/moxctrl-<euid>, seen in a private mount
// namespace with its own empty /tmp, so that this machine's real default
// directory is neither used nor disturbed.
TEST_F(Namespace, DefaultDirectoryIsPerUserUnderTmpAndRefusedWhenTaken) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  const Outcome probe = Run({UNSHARE_PATH, "--mount", "--propagation", "private", "/bin/sh", "-c",
                             "mount -t tmpfs -o mode=1777 tmpfs /tmp"},
                            io_, {});
  if (probe.exit_code != 0) {
    GTEST_SKIP() << "no private mount namespace with its own /tmp here (" << UNSHARE_PATH
                 << " ended with " << probe.exit_code << "): " << probe.err;
  }

  const std::string uid = std::to_string(::geteuid());
  const std::string dir = "/tmp/moxctrl-" + uid;
  const std::string refused = "moxctrl: cannot use object directory " + dir + ": ";
  const std::string cure = "; set MOX_OBJECT_DIR to a directory of your own\n";
  struct Case {
    const char* name;
    std::string plant;  // shell commands run before moxctrl
    std::string err;
  };
  const Case cases[] = {
      {"missing: made for this user",                 "",                                               ""},
      {"taken by another user",                       "mkdir -m 700 " + dir + " && chown 65534 " + dir,
       refused + "it is owned by uid 65534, not by uid " + uid + cure                                     },
      {"open to others",                              "mkdir -m 755 " + dir,
       refused + "it is open to group or others (mode 0755)" + cure                                       },
      {"a symbolic link to another user's directory",
       "mkdir -m 700 /tmp/planted && chown 65534 /tmp/planted && ln -s /tmp/planted " + dir,
       refused + "it is a symbolic link" + cure                                                           },
  };
  // The command runs from the installation, as does a copy of it: the
  // working directory stays reachable under the new /tmp, a build directory
  // under /tmp would not. What the command left at the default path is
  // written there for this test to read.
  fs::copy_file(MOXCTRL_PATH, install_ / "moxctrl");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string script = "mount -t tmpfs -o mode=1777 tmpfs /tmp || exit 97\n" +
                               (c.plant.empty() ? "" : c.plant + " || exit 98\n") +
                               "./moxctrl C; status=$?\n"
                               "stat -c '%F %a %u' " +
                               dir + " > default.txt\nexit $status\n";
    const Outcome o =
        Run({UNSHARE_PATH, "--mount", "--propagation", "private", "/bin/sh", "-c", script},
            install_, {});
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_EQ(o.out, StatusLine("EFFE"));
    EXPECT_EQ(o.err, c.err);
    if (c.err.empty()) {
      EXPECT_EQ(support::ReadFile(install_ / "default.txt"), "directory 700 " + uid + "\n");
    }
  }
  EXPECT_TRUE(fs::is_empty(objects_)) << "the test's own directory was not used";
}

}  // namespace
}  // namespace mox
