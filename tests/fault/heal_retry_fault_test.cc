// Heals that cannot go through at once, and heals that race: a heal that
// failed once (the directory of the wrong mode or owner for a while, a
// creation lock held by a frozen process) is tried again and the peer is
// whole once the cause goes; a file renamed onto an object's from outside
// is noticed; a peer paused across a removal and a start stays the only
// copy; a start inside a storm of removals leaves its group running.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "fault_fixture.h"

namespace mox::fault {
namespace {

constexpr char kRechtsParameters[] = "MOX/GENERATOR/COMM/PORVIN.INI";
// PELKAR runs a program, so that its lines go to a log the test can read.
constexpr char kLoggingPelkar[] = "[PELKAR]\ncommand = /bin/sleep 100000\noutput = pelkar.log\n";
constexpr char kDegraded[] = "cannot put back named objects";
constexpr char kWhole[] = "every named object is in place again";

// True when some open file description holds a lock on byte 0 of the file
// now at `path`: a handle or a holder of the mutex.
bool HeldAtName(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  const bool held = ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

// An empty regular file of mode 0600 at `path`, made outside the object
// directory: the kind of file a restore from a backup puts there.
void MakeForeignFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  ::close(fd);
}

// Sends SIGCONT to a paused process when it goes, whatever the test did.
struct Resume {
  pid_t pid;
  ~Resume() {
    if (pid > 0) ::kill(pid, SIGCONT);
  }
};

class HealRetry : public Installation {
 protected:
  fs::path PelkarLog() const { return install_ / "MOX/GENERATOR/COMM/pelkar.log"; }

  // One copy of each Rechts peer runs (a peer that runs a program also has
  // its keeper, a process of the same executable under another name).
  bool OneCopyEach() const {
    return Peers("PELKAR.EXE").size() == 1 && Peers("DUMERA.EXE").size() == 1;
  }

  // Rechts runs with PELKAR logging; its objects are all in place.
  void StartRechts() {
    SetParameters(kRechtsParameters, kLoggingPelkar);
    const Outcome start = Ctl("N");
    ASSERT_EQ(start.exit_code, 0) << start.err;
    ASSERT_EQ(Status(), "ENFE");
    ASSERT_TRUE(OneCopyEach());
  }

  // Both peers' objects are back where a controller looks, and a stop
  // reaches both of them at once.
  void ExpectWholeAndStoppable() {
    for (const char* file : {"PELKAR_MTX.mutex", "DUMERA_MTX.mutex", "StopPelkarEvent.event",
                             "StopDumeraEvent.event"}) {
      EXPECT_TRUE(WaitUntil([&] { return HeldAtName(ObjectFile(file)); }, kPrompt)) << file;
    }
    EXPECT_TRUE(EventSignalled("StopPelkarEvent"));
    EXPECT_EQ(Status(), "ENFE");
    const Outcome again = Ctl("N");
    EXPECT_LT(again.took, kPrompt);
    EXPECT_TRUE(OneCopyEach()) << "a start ran second copies";
    const Outcome stop = Ctl("F");
    EXPECT_FALSE(stop.hung);
    EXPECT_LT(stop.took, kPrompt) << "the stop waited out its time-out";
    EXPECT_TRUE(WaitUntil([&] { return PeersGone(); }, kPrompt)) << "a peer was left running";
    EXPECT_EQ(Status(), "EFFE");
    support::KillAll(AllPeers());
  }
};

// The cause of the failure comes for a while and goes; whether its going
// makes an event the watch sees (a chmod, a chown) or not (a creation lock
// let go of), the peer is whole again soon after, and says both in its log.
TEST_F(HealRetry, HealThatFailedIsTriedAgainUntilTheObjectsAreBack) {
  struct Case {
    const char* name;
    bool needs_root;
    // Makes the heal fail; returns what repairs it.
    std::function<std::function<void()>()> break_it;
  };
  const fs::path stand_in = root_ / "stand-in";
  const Case cases[] = {
      {"directory replaced by one open to others",                                 false,
       [&]() -> std::function<void()> {
         EXPECT_EQ(::mkdir(stand_in.c_str(), 0700), 0);
         EXPECT_EQ(::chmod(stand_in.c_str(), 0755), 0);
         EXPECT_EQ(
             ::renameat2(AT_FDCWD, stand_in.c_str(), AT_FDCWD, objects_.c_str(), RENAME_EXCHANGE),
             0);
         return [&] { ::chmod(objects_.c_str(), 0700); };
       }},
      {"directory replaced by another user's",                                     true,
       [&]() -> std::function<void()> {
         EXPECT_EQ(::mkdir(stand_in.c_str(), 0700), 0);
         EXPECT_EQ(::chown(stand_in.c_str(), 65534, 65534), 0);
         EXPECT_EQ(
             ::renameat2(AT_FDCWD, stand_in.c_str(), AT_FDCWD, objects_.c_str(), RENAME_EXCHANGE),
             0);
         return [&] { EXPECT_EQ(::chown(objects_.c_str(), ::geteuid(), ::getegid()), 0); };
       }},
      {"stop event replaced by a file whose creation lock a frozen process holds", false,
       [&]() -> std::function<void()> {
         const fs::path foreign = root_ / "restored.event";
         MakeForeignFile(foreign);
         auto holder = std::make_shared<ScopedFd>(::open(foreign.c_str(), O_RDWR | O_CLOEXEC));
         struct flock lock {};
         lock.l_type = F_WRLCK;
         lock.l_whence = SEEK_SET;
         lock.l_start = 1;  // the creation byte
         lock.l_len = 1;
         EXPECT_EQ(::fcntl(holder->get(), F_OFD_SETLK, &lock), 0);
         EXPECT_EQ(::rename(foreign.c_str(), ObjectFile("StopPelkarEvent.event").c_str()), 0);
         return [holder] { *holder = ScopedFd(); };
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) {
      std::printf("skipped '%s': changing a directory's owner needs root\n", c.name);
      continue;
    }
    std::error_code ignored;
    fs::remove(PelkarLog(), ignored);
    ASSERT_NO_FATAL_FAILURE(StartRechts());
    const std::function<void()> repair = c.break_it();
    ASSERT_TRUE(WaitUntil(
        [&] { return ReadFile(PelkarLog()).find(kDegraded) != std::string::npos; }, kPrompt))
        << "the heal did not fail as it should have; log: " << ReadFile(PelkarLog());
    repair();
    ExpectWholeAndStoppable();
    const std::string log = ReadFile(PelkarLog());
    EXPECT_NE(log.find(kWhole), std::string::npos) << log;
    EXPECT_EQ(log.find(kDegraded), log.rfind(kDegraded)) << "said more than once: " << log;
    fs::remove_all(root_ / "stand-in", ignored);
    fs::remove_all(objects_, ignored);
    if (HasFailure()) return;
  }
}

// A restore or a deployment puts a file over an object's: the peer holds
// its mutex and its stop event at their names again, so the status sees it,
// a start adds no copy and a stop reaches it.
TEST_F(HealRetry, FileRenamedOntoAnObjectFromOutsideIsNoticed) {
  for (const char* file : {"PELKAR_MTX.mutex", "StopPelkarEvent.event"}) {
    SCOPED_TRACE(file);
    ASSERT_NO_FATAL_FAILURE(StartRechts());
    const fs::path foreign = root_ / "from-backup";
    ASSERT_NO_FATAL_FAILURE(MakeForeignFile(foreign));
    ASSERT_EQ(::rename(foreign.c_str(), ObjectFile(file).c_str()), 0);
    ExpectWholeAndStoppable();
    if (HasFailure()) return;
  }
}

// The first copy is paused (Ctrl-Z, a debugger, a frozen cgroup) while a
// cleaner removes the directory and a start of its group comes: nothing of
// it is in the directory, yet the start must not run a second copy, then or
// once the first one goes on and heals.
TEST_F(HealRetry, PausedCopyAcrossARemovalAndAStartStaysTheOnlyOne) {
  SetParameters(kRechtsParameters, "");
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(Ctl("N").exit_code, 0);
    ASSERT_EQ(Status(), "ENFE");
    const Process first = OnePeer("PELKAR.EXE");
    ASSERT_GT(first.pid, 0);
    ASSERT_EQ(::kill(first.pid, SIGSTOP), 0);
    {
      Resume resume{first.pid};
      std::error_code ignored;
      fs::remove_all(objects_, ignored);
      const Outcome start = Ctl("N");
      EXPECT_EQ(start.exit_code, 0) << start.err;
      EXPECT_LT(start.took, kPrompt);
      // Whatever the start launched has made up its mind before the first
      // copy goes on: it runs (its start is acknowledged) or it is gone.
      EXPECT_TRUE(WaitUntil(
          [&] {
            for (const Process& p : Processes()) {
              if (p.exe != peer_program_) return false;  // not its program yet
            }
            return EventSignalled("StartPelkarEvent") || Peers("PELKAR.EXE").size() == 1;
          },
          kPrompt));
    }
    EXPECT_TRUE(WaitUntil([&] { return HeldAtName(ObjectFile("PELKAR_MTX.mutex")); }, kPrompt));
    const std::vector<Process> pelkars = Peers("PELKAR.EXE");
    EXPECT_EQ(pelkars.size(), 1u) << "two copies of PELKAR run";
    if (pelkars.size() == 1) {
      EXPECT_EQ(pelkars.front().pid, first.pid) << "the first copy went";
    }
    EXPECT_EQ(Status(), "ENFE");
    const Outcome stop = Ctl("F");
    EXPECT_LT(stop.took, kPrompt);
    EXPECT_TRUE(WaitUntil([&] { return PeersGone(); }, kPrompt));
    support::KillAll(AllPeers());
    if (HasFailure()) return;
  }
}

// A start while a cleaner removes the directory again and again: each
// create that finds its directory gone takes it afresh, so a storm that
// ends within the group's start wait leaves the group running.
TEST_F(HealRetry, StartInsideARemovalStormLeavesTheGroupRunning) {
  SetParameters(kRechtsParameters, "");
  for (int round = 1; round <= 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::thread remover([&] {
      const auto end = Clock::now() + milliseconds(1500);
      std::error_code ignored;
      while (Clock::now() < end) fs::remove_all(objects_, ignored);
    });
    const Outcome start = Ctl("N");
    remover.join();
    EXPECT_FALSE(start.hung);
    EXPECT_EQ(AwaitStatus("ENFE"), "ENFE") << start.err;
    EXPECT_TRUE(OneCopyEach());
    const Outcome stop = Ctl("F");
    EXPECT_LT(stop.took, kPrompt);
    EXPECT_TRUE(WaitUntil([&] { return PeersGone(); }, kPrompt));
    support::KillAll(AllPeers());
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace mox::fault
