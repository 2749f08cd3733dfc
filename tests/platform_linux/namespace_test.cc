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

#include <atomic>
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
#include "platform/linux/account_files.h"
#include "platform/linux/installation.h"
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
// Which installation a working directory is in, and its accounts' files.

// Runs FindInstallation in `cwd`, and comes back.
platform_linux::Installation FindIn(const fs::path& cwd, const std::string& as_path) {
  const fs::path back = fs::current_path();
  fs::current_path(cwd);
  platform_linux::Installation found = platform_linux::FindInstallation(as_path);
  fs::current_path(back);
  return found;
}

TEST(InstallationRule, ProgramDirectoriesAndTheRootNameOneMoxDirectory) {
  std::string pattern = (fs::temp_directory_path() / "mox-rule-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path root = fs::canonical(pattern);
  for (const char* dir :
       {"MOX/GENERATOR/COMM", "MOX/GENERATOR/MOX", "MOX/INFORMATOR/COMM", "MOX/INFORMATOR/MOX",
        "MOX/OTHER/COMM", "elsewhere/MOX/GENERATOR", "file-root"}) {
    fs::create_directories(root / dir);
  }
  support::WriteFile(root / "file-root/MOX", "not a directory");
  fs::create_directory_symlink(root / "MOX", root / "elsewhere/MOX/GENERATOR/link-root-MOX");
  fs::create_directory(root / "linked");
  fs::create_directory_symlink(root / "MOX", root / "linked/MOX");
  struct stat mox {};
  ASSERT_EQ(::stat((root / "MOX").c_str(), &mox), 0);

  struct Case {
    const char* name;
    std::string cwd;   // relative to root
    std::string path;  // what getcwd would say
    bool found;
  };
  const std::string r = root.string();
  const Case cases[] = {
      {"the root",                    ".",                   r,                          true },
      {"the root through a link",     "linked",              r + "/linked",              true },
      {"generator COMM (local)",      "MOX/GENERATOR/COMM",  r + "/MOX/GENERATOR/COMM",  true },
      {"generator MOX",               "MOX/GENERATOR/MOX",   r + "/MOX/GENERATOR/MOX",   true },
      {"informator COMM",             "MOX/INFORMATOR/COMM", r + "/MOX/INFORMATOR/COMM", true },
      {"informator MOX",              "MOX/INFORMATOR/MOX",  r + "/MOX/INFORMATOR/MOX",  true },
      {"not a program directory",     "MOX/OTHER/COMM",      r + "/MOX/OTHER/COMM",      false},
      {"a side, whose MOX is not it", "MOX/GENERATOR",       r + "/MOX/GENERATOR",       true },
      {"MOX is a file",               "file-root",           r + "/file-root",           false},
      {"a relative path is nothing",  ".",                   "relative",                 false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const platform_linux::Installation found = FindIn(root / c.cwd, c.path);
    EXPECT_EQ(found.kind == platform_linux::Installation::Kind::found, c.found);
    if (!c.found) continue;
    EXPECT_EQ(found.device, mox.st_dev);
    EXPECT_EQ(found.inode, mox.st_ino);
    EXPECT_EQ(found.owner, mox.st_uid);
  }
  // The name is what stat(1) prints for the MOX directory.
  const platform_linux::Installation found = FindIn(root, r);
  char expected[96];
  std::snprintf(expected, sizeof expected, "/tmp/moxctrl-%u.%llx.%llu",
                static_cast<unsigned>(mox.st_uid), static_cast<unsigned long long>(mox.st_dev),
                static_cast<unsigned long long>(mox.st_ino));
  EXPECT_EQ(platform_linux::NamespacePath(found), expected);
  EXPECT_EQ(found.root, r);
  EXPECT_EQ(FindIn(root / "MOX/GENERATOR/COMM", r + "/MOX/GENERATOR/COMM").root, r);
  fs::remove_all(root);
}

TEST(AccountFiles, EntriesAreFoundByNumberAndGroupsByMember) {
  const std::string passwd =
      "# a comment\n"
      "root:x:0:0:root:/root:/bin/bash\n"
      "broken:x:notanumber:1::/nowhere:/bin/sh\n"
      "short:x:7\n"
      "mox:x:1000:1000:Mox,,,:/opt/mox:/usr/sbin/nologin\n"
      "moxtoo:x:1000:1001::/elsewhere:/bin/sh\n"
      "alice:x:1001:1001::/home/alice:/bin/bash";  // no final newline
  const platform_linux::AccountEntry mox = platform_linux::ParseAccount(passwd, 1000);
  EXPECT_TRUE(mox.found);
  EXPECT_EQ(mox.name, "mox") << "the first entry of a uid counts";
  EXPECT_EQ(mox.group, 1000u);
  EXPECT_EQ(mox.home, "/opt/mox");
  EXPECT_EQ(platform_linux::ParseAccount(passwd, 1001).name, "alice");
  EXPECT_FALSE(platform_linux::ParseAccount(passwd, 7).found);
  EXPECT_FALSE(platform_linux::ParseAccount(passwd, 4242).found);

  const std::string group =
      "root:x:0:\n"
      "mox:x:1000:\n"
      "moxops:x:1500:alice,mox\n"
      "moxish:x:1501:moxy,xmox\n"
      "again:x:1000:mox\n"
      "adm:x:4:syslog,mox";
  EXPECT_EQ(platform_linux::ParseGroups(group, "mox", 1000), (std::vector<gid_t>{1000, 1500, 4}));
  EXPECT_EQ(platform_linux::ParseGroups(group, "nobody", 65534), (std::vector<gid_t>{65534}));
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

    std::function<std::string(const ObjectDirectory::View&)> Function() {
      return [this](const ObjectDirectory::View& view) {
        if (then) then(view);
        std::lock_guard lock(mu);
        ++calls;
        last_fd = view.fd;
        changed.notify_all();
        return std::string();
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
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    way.remove();
    // Files that go before their directory may be restored in place first.
    ASSERT_GE(restores.AwaitCalls(++expected_calls), expected_calls);
    ASSERT_TRUE(
        WaitUntil([&] { return IdentityOf(restores.LastFd()) == IdentityOf(objects_); }, kPrompt));
    expected_calls = restores.Calls();
    const ObjectDirectory::View now = directory->Get();
    EXPECT_EQ(now.fd, restores.LastFd());
    const Identity made = IdentityOf(objects_);
    EXPECT_TRUE(made == IdentityOf(now.fd)) << "the view is the directory now at the path";
    EXPECT_TRUE(S_ISDIR(made.mode));
    EXPECT_EQ(made.mode & 07777, 0700u);
    EXPECT_EQ(made.uid, ::geteuid());
    EXPECT_TRUE(HoldsSharedFlock(::getpid(), made.ino));
    // A view still in use keeps its directory open.
    EXPECT_TRUE(IdentityOf(first.fd).ino != 0) << first.fd;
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
      platform_linux::HoldMutexFile(first, "PELKAR_MTX.mutex", "");
  ASSERT_TRUE(mutex);
  ASSERT_TRUE(platform_linux::MutexExists(first, "PELKAR_MTX.mutex", ""));
  const int old_file = ::openat(first.fd, "PELKAR_MTX.mutex", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(old_file, 0);

  Restores restores;
  std::atomic<bool> moved{false};
  restores.then = [&](const ObjectDirectory::View& view) {
    std::string why;
    if (mutex->Reinstate(view, why) == platform_linux::HeldMutex::Reinstated::moved) moved = true;
  };
  directory.WatchForRemoval(restores.Function());
  // Moved away whole: a removal file by file would first be healed in
  // place, and which restore then sees the new directory would be a race.
  fs::rename(objects_, root_ / "gone");
  ASSERT_TRUE(WaitUntil([&] { return moved.load(); }, kPrompt));
  EXPECT_TRUE(platform_linux::MutexExists(directory.Get(), "PELKAR_MTX.mutex", ""));
  EXPECT_FALSE(platform_linux::LockedByOthers(old_file, platform_linux::kHandleByte))
      << "the old file is let go";
  ::close(old_file);
  mutex.reset();
  EXPECT_FALSE(platform_linux::MutexExists(directory.Get(), "PELKAR_MTX.mutex", ""));
}

// A cleaner's exclusive flock, taken for a moment when the directory is
// opened or made anew: the directory is used at once, without waiting, and
// the shared flock is taken as soon as the cleaner lets go, on the
// descriptor in use.
TEST_F(DirectoryWatchTest, SharedFlockMissedAtOpenOrRestoreIsTakenOnceTheCleanerLetsGo) {
  ASSERT_EQ(::mkdir(objects_.c_str(), 0700), 0);
  int cleaner = ::open(objects_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(cleaner, 0);
  ASSERT_EQ(::flock(cleaner, LOCK_EX | LOCK_NB), 0);
  ObjectDirectory directory;
  const ObjectDirectory::View first = directory.Get();  // returns under the cleaner's lock
  ASSERT_GE(first.fd, 0);
  const ino_t first_inode = IdentityOf(first.fd).ino;
  EXPECT_FALSE(HoldsSharedFlock(::getpid(), first_inode));
  ::close(cleaner);
  EXPECT_TRUE(WaitUntil([&] { return HoldsSharedFlock(::getpid(), first_inode); }, kPrompt))
      << support::ReadFile("/proc/locks");

  // The directory is swapped for another one the cleaner holds: the
  // restore opens it under the lock, and takes the flock later.
  const fs::path next = root_ / "next";
  ASSERT_EQ(::mkdir(next.c_str(), 0700), 0);
  cleaner = ::open(next.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(cleaner, 0);
  ASSERT_EQ(::flock(cleaner, LOCK_EX | LOCK_NB), 0);
  const ino_t next_inode = IdentityOf(cleaner).ino;
  Restores restores;
  directory.WatchForRemoval(restores.Function());
  ASSERT_EQ(::renameat2(AT_FDCWD, next.c_str(), AT_FDCWD, objects_.c_str(), RENAME_EXCHANGE), 0);
  ASSERT_GE(restores.AwaitCalls(1), 1);
  EXPECT_EQ(IdentityOf(directory.Get().fd).ino, next_inode);
  EXPECT_FALSE(HoldsSharedFlock(::getpid(), next_inode));
  ::close(cleaner);
  EXPECT_TRUE(WaitUntil([&] { return HoldsSharedFlock(::getpid(), next_inode); }, kPrompt))
      << support::ReadFile("/proc/locks");
  const int late_cleaner = ::open(objects_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_NE(::flock(late_cleaner, LOCK_EX | LOCK_NB), 0) << "a cleaner could take it";
  ::close(late_cleaner);
}

// ---------------------------------------------------------------------------
// Real processes.

class Namespace : public support::InstallationDirs {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MakeDirectories("mox-namespace"));
    ASSERT_NO_FATAL_FAILURE(CopyDemoInstallation());
  }

  // The peers end before their directory goes: alive, they would make it
  // anew (installation_dirs.h).
  void TearDown() override { RemoveDirectories(); }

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

  // The peers put back files deleted before their directory goes, which
  // can make its removal fail ("Directory not empty"): try again, as a
  // person would.
  const Identity before = IdentityOf(objects_);
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::error_code ignored;
        fs::remove_all(objects_, ignored);
        return !(IdentityOf(objects_) == before);
      },
      kPrompt));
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

// Peers that start while a cleaner holds the directory's exclusive flock
// (systemd-tmpfiles does, for a moment) start at once, and each holds the
// shared flock once the cleaner lets go: the next clean skips the directory.
TEST_F(Namespace, PeersThatMissTheFlockTakeItWhenTheCleanerLetsGo) {
  ASSERT_EQ(Status(), "EFFE");
  const int cleaner = ::open(objects_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(cleaner, 0);
  ASSERT_EQ(::flock(cleaner, LOCK_EX | LOCK_NB), 0);
  const Outcome start = Ctl("B");
  EXPECT_EQ(start.exit_code, 0);
  EXPECT_LT(start.took, kPrompt);
  EXPECT_EQ(Status(), "EFFS");
  const std::vector<Process> peers = Peers();
  ASSERT_EQ(peers.size(), 2u);
  ::close(cleaner);
  const ino_t inode = IdentityOf(objects_).ino;
  for (const Process& p : peers) {
    SCOPED_TRACE(p.argv.empty() ? "?" : p.argv[0]);
    EXPECT_TRUE(WaitUntil([&] { return HoldsSharedFlock(p.pid, inode); }, kPrompt))
        << support::ReadFile("/proc/locks");
  }
  const int next_clean = ::open(objects_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(next_clean, 0);
  EXPECT_NE(::flock(next_clean, LOCK_EX | LOCK_NB), 0) << "a cleaner could take the directory";
  ::close(next_clean);
  EXPECT_LT(Ctl("X").took, kPrompt);
  EXPECT_EQ(Status(), "EFFE");
}

// MOX_OBJECT_DIR spelled so that O_NOFOLLOW does not apply to its last
// component, or through a link further up, is refused with the line of the
// plain spelling; control characters in it are escaped, so the line stays
// one line.
TEST_F(Namespace, PathsThroughALinkAndOddBytesGetOnePlainLine) {
  const fs::path real = root_ / "real";
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(real.c_str(), (root_ / "link").c_str()), 0);
  const fs::path open_dir = root_ / "open\nto all";
  ASSERT_EQ(::mkdir(open_dir.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open_dir.c_str(), 0755), 0);
  const std::string r = root_.string();
  const std::string cure = "; set MOX_OBJECT_DIR to a directory of your own\n";
  const std::string link_line =
      "moxctrl: cannot use object directory " + r + "/link: it is a symbolic link" + cure;
  struct Case {
    std::string dir;
    std::string err;
  };
  const Case cases[] = {
      {r + "/link",             link_line                                                         },
      {r + "/link/",            link_line                                                         },
      {r + "/link//",           link_line                                                         },
      {r + "/link/.",           link_line                                                         },
      {r + "//link/./",         link_line                                                         },
      {r + "/link/objects",     "moxctrl: cannot use object directory " + r +
                                "/link/objects: it goes through a symbolic link (" + r + "/link)" +
                                cure                                   },
      {r + "/real/../real",
       "moxctrl: cannot use object directory " + r + "/real/../real: it has a .. component" + cure},
      {open_dir.string() + "/", "moxctrl: cannot use object directory " + r +
                                    "/open\\nto all: it is open to group or others (mode 0755)" +
                                    cure                           },
      {r + "/real/",            ""                                                                },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    const Outcome o = Run({MOXCTRL_PATH, "C"}, install_, {"MOX_OBJECT_DIR=" + c.dir});
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_EQ(o.out, StatusLine("EFFE"));
    EXPECT_EQ(o.err, c.err);
  }
  EXPECT_TRUE(fs::is_empty(objects_)) << "the test's own directory was not used";
}

// A start on a full file system (a private tmpfs with no free block over
// the object directory) says which object file it could not write, and
// why, rather than failing in silence.
TEST_F(Namespace, FullFileSystemIsNamedInTheRefusalLine) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  const std::string dir = objects_.string();
  const std::string script = "mount -t tmpfs -o size=64k,mode=700 tmpfs '" + dir +
                             "' || exit 97\n"
                             "dd if=/dev/zero of='" +
                             dir +
                             "/fill' bs=4k 2>/dev/null\n"
                             "exec " MOXCTRL_PATH " A\n";
  const Outcome probe =
      Run({UNSHARE_PATH, "--mount", "--propagation", "private", "/bin/true"}, io_, {});
  if (probe.exit_code != 0) GTEST_SKIP() << "no private mount namespace here: " << probe.err;
  const Outcome o =
      Run({UNSHARE_PATH, "--mount", "--propagation", "private", "/bin/sh", "-c", script}, install_,
          {"MOX_OBJECT_DIR=" + dir});
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_LT(o.took, kPrompt);
  // One whole line per event file it could not make, none other.
  const std::string prefix = "moxctrl: refusing object file " + dir + "/";
  const std::string reason = ".event: it cannot be written (No space left on device)";
  ASSERT_FALSE(o.err.empty()) << "the start failed in silence";
  for (std::size_t at = 0; at < o.err.size();) {
    const std::size_t end = o.err.find('\n', at);
    ASSERT_NE(end, std::string::npos) << o.err;
    const std::string line = o.err.substr(at, end - at);
    EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
    EXPECT_TRUE(line.size() > reason.size() &&
                line.compare(line.size() - reason.size(), reason.size(), reason) == 0)
        << line;
    at = end + 1;
  }
}

// Another user's directory at the default path, which this user cannot
// even open, is named by its owner. As root could open it, the command runs
// as uid 1000 in a private mount namespace with its own /tmp.
TEST_F(Namespace, AnotherUsersDefaultDirectoryIsNamedByItsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user in its own /tmp";
  const Outcome probe = Run({UNSHARE_PATH, "--mount", "--propagation", "private", "/bin/sh", "-c",
                             "mount -t tmpfs -o mode=1777 tmpfs /tmp && command -v setpriv"},
                            io_, {});
  if (probe.exit_code != 0) {
    GTEST_SKIP() << "no private /tmp or no setpriv here: " << probe.err;
  }
  const std::string script =
      "mount -t tmpfs -o mode=1777 tmpfs /tmp || exit 97\n"
      "mkdir -m 700 /tmp/moxctrl-1000 && chown 65534 /tmp/moxctrl-1000 || exit 98\n"
      "mkdir -m 755 /tmp/bin /tmp/work && chown 1000 /tmp/work || exit 98\n"
      "cp ./moxctrl /tmp/bin/moxctrl && chmod 755 /tmp/bin/moxctrl || exit 98\n"
      "cd /tmp/work && exec setpriv --reuid=1000 --regid=1000 --clear-groups /tmp/bin/moxctrl C\n";
  // The copy is made from the working directory, which stays reachable
  // under the new /tmp; a build directory under /tmp would not.
  fs::copy_file(MOXCTRL_PATH, io_ / "moxctrl");
  const Outcome o =
      Run({UNSHARE_PATH, "--mount", "--propagation", "private", "/bin/sh", "-c", script}, io_, {});
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.out, StatusLine("EFFE"));
  EXPECT_EQ(o.err,
            "moxctrl: cannot use object directory /tmp/moxctrl-1000: it is owned by uid 65534, not "
            "by uid 1000; set MOX_OBJECT_DIR to a directory of your own\n");
}

// The installation's directory, /tmp/moxctrl-<owner>.<device>.<inode> of its
// MOX directory (what `stat -c` prints), as a command run in it must find it.
std::string InstallationDirectory(const fs::path& install) {
  struct stat st {};
  if (::stat((install / "MOX").c_str(), &st) != 0) return "(no MOX directory)";
  char name[96];
  std::snprintf(name, sizeof name, "/tmp/moxctrl-%u.%llx.%llu", static_cast<unsigned>(st.st_uid),
                static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  return name;
}

// The default directories, seen in a private mount namespace with its own
// empty /tmp, so that this machine's real ones are neither used nor
// disturbed: in an installation, the installation's own; elsewhere,
// /tmp/moxctrl-<euid>.
TEST_F(Namespace, DefaultDirectoryIsPerInstallationUnderTmpAndRefusedWhenTaken) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  const Outcome probe = Run({UNSHARE_PATH, "--mount", "--propagation", "private", "/bin/sh", "-c",
                             "mount -t tmpfs -o mode=1777 tmpfs /tmp"},
                            io_, {});
  if (probe.exit_code != 0) {
    GTEST_SKIP() << "no private mount namespace with its own /tmp here (" << UNSHARE_PATH
                 << " ended with " << probe.exit_code << "): " << probe.err;
  }

  const std::string uid = std::to_string(::geteuid());
  const std::string dir = InstallationDirectory(install_);
  ASSERT_EQ(dir.rfind("/tmp/moxctrl-" + uid + ".", 0), 0u) << dir;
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

  // Outside any installation (the test's output directory holds no MOX),
  // the user's own.
  fs::copy_file(MOXCTRL_PATH, io_ / "moxctrl");
  const std::string own = "/tmp/moxctrl-" + uid;
  const Outcome o = Run({UNSHARE_PATH, "--mount", "--propagation", "private", "/bin/sh", "-c",
                         "mount -t tmpfs -o mode=1777 tmpfs /tmp || exit 97\n"
                         "./moxctrl C; status=$?\nls /tmp > default.txt\nexit $status\n"},
                        io_, {});
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.out, StatusLine("EFFE"));
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(support::ReadFile(io_ / "default.txt"), "moxctrl-" + uid + "\n");
}

}  // namespace
}  // namespace mox
