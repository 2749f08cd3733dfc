// Peers that put their objects back: the object directory removed back to
// back, or only the files in it, while the peers of a group run; then the
// status must see them, a start must not run second copies and a stop must
// reach them, round after round. And a peer that has put its objects back
// many times holds no more descriptors and mappings than at its start.
#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "fault_fixture.h"

namespace mox::fault {
namespace {

// How long each storm of removals lasts, and how many rounds of start,
// storm and stop each kind of storm gets. A fault that used to show in one
// round of four to eight must not show in any.
constexpr milliseconds kStormLength{1500};
constexpr int kRounds = 12;

enum class Removal { directory, files };

// Removes regular files directly in `dir`, as `find DIR -type f -delete`
// does (a cleaner that ignores the directory's lock).
void RemoveFiles(const fs::path& dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::error_code ignored;
    if (entry.is_regular_file(ignored)) fs::remove(entry.path(), ignored);
  }
}

void RemoveOnce(Removal how, const fs::path& dir) {
  std::error_code ignored;
  if (how == Removal::directory) {
    fs::remove_all(dir, ignored);
  } else {
    RemoveFiles(dir);
  }
}

// Removes back to back, from another thread, until `length` has passed.
// Returns how many removals were made.
int Storm(Removal how, const fs::path& dir, milliseconds length) {
  std::atomic<int> removals{0};
  std::thread remover([&] {
    const auto end = Clock::now() + length;
    while (Clock::now() < end) {
      RemoveOnce(how, dir);
      ++removals;
    }
  });
  remover.join();
  return removals.load();
}

// Entries of /proc/PID/fd, and lines of /proc/PID/maps that map an object
// file (their names end in ".event", with " (deleted)" once removed).
std::size_t DescriptorCount(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

std::size_t EventMappingCount(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::size_t n = 0;
  for (std::string line; std::getline(maps, line);) {
    if (line.find(".event") != std::string::npos) ++n;
  }
  return n;
}

class Heal : public Installation {
 protected:
  // One round: the Rechts group runs, a storm of removals goes over its
  // directory, then the status must find the group running, a start must
  // not add copies, and a stop must end every peer well before its own
  // time-out and report it.
  void Round(Removal how) {
    const Outcome start = Ctl("N");
    ASSERT_EQ(start.exit_code, 0) << start.err;
    ASSERT_LT(start.took, kPrompt);
    ASSERT_EQ(Status(), "ENFE");
    std::vector<Process> peers = AllPeers();
    ASSERT_EQ(peers.size(), 2u);

    const int removals = Storm(how, objects_, kStormLength);
    ASSERT_GT(removals, 0);
    EXPECT_EQ(AwaitStatus("ENFE"), "ENFE") << "the running group reads as stopped";
    const Outcome again = Ctl("N");
    EXPECT_LT(again.took, kPrompt);
    EXPECT_EQ(AllPeers().size(), peers.size()) << "a start ran second copies";

    const Outcome stop = Ctl("F");
    EXPECT_FALSE(stop.hung);
    EXPECT_LT(stop.took, kPrompt) << "the stop waited out its time-out";
    for (const Process& p : peers) EXPECT_TRUE(AwaitEnd(p.pid, kPrompt)) << p.argv[0];
    EXPECT_TRUE(WaitUntil([&] { return PeersGone(); }, kPrompt)) << "a peer was left running";
    EXPECT_EQ(Status(), "EFFE");
    // Whatever a failed round left must not spoil the next one.
    support::KillAll(AllPeers());
  }

  void Rounds(Removal how) {
    for (int round = 1; round <= kRounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      Round(how);
      if (HasFailure()) return;
    }
  }
};

// Back-to-back removals of the directory move each peer's handles to new
// files again and again; a move that lands while the stop waiter is about
// to sleep must still reach it.
TEST_F(Heal, StopReachesPeersAfterTheirDirectoryWasRemovedBackToBack) {
  Rounds(Removal::directory);
}

// A cleaner that deletes the files and leaves the directory does the same
// harm as one that removes the directory, and is healed the same way.
TEST_F(Heal, StopReachesPeersAfterTheirFilesWereDeletedBackToBack) {
  Rounds(Removal::files);
}

// Deleting the files once, by either means, is seen at once: the status
// sees the group, a start runs no second copies.
TEST_F(Heal, DeletedObjectFilesArePutBack) {
  ASSERT_EQ(Ctl("N").exit_code, 0);
  ASSERT_EQ(Status(), "ENFE");
  const std::vector<Process> peers = AllPeers();
  ASSERT_EQ(peers.size(), 2u);
  RemoveFiles(objects_);
  EXPECT_EQ(AwaitStatus("ENFE"), "ENFE");
  for (const char* file : {"PELKAR_MTX.mutex", "DUMERA_MTX.mutex"}) {
    EXPECT_TRUE(fs::exists(ObjectFile(file))) << file;
  }
  const Outcome again = Ctl("N");
  EXPECT_LT(again.took, kPrompt);
  EXPECT_EQ(AllPeers().size(), peers.size()) << "a start ran second copies";
  const Outcome stop = Ctl("F");
  EXPECT_LT(stop.took, kPrompt);
  EXPECT_TRUE(WaitUntil([&] { return PeersGone(); }, kPrompt));
}

// Each restore used to keep the old directory's descriptor and the old
// event mapping for the peer's life; a storm then reached the descriptor
// limit.
TEST_F(Heal, RestoresKeepNoDescriptorsOrMappings) {
  ASSERT_EQ(Ctl("N").exit_code, 0);
  ASSERT_EQ(Status(), "ENFE");
  const Process peer = OnePeer("PELKAR.EXE");
  ASSERT_GT(peer.pid, 0);
  const std::size_t fds_before = DescriptorCount(peer.pid);
  const std::size_t maps_before = EventMappingCount(peer.pid);
  ASSERT_GT(fds_before, 0u);
  ASSERT_GT(maps_before, 0u);

  constexpr int kRemovals = 30;
  for (int i = 0; i < kRemovals; ++i) {
    SCOPED_TRACE("removal " + std::to_string(i + 1));
    RemoveOnce(Removal::directory, objects_);
    // Put back: the status sees both peers again.
    ASSERT_EQ(AwaitStatus("ENFE"), "ENFE");
  }
  // The old files are let go of once nothing uses them any more; that can
  // trail the restore a little.
  std::size_t fds = 0;
  std::size_t maps = 0;
  WaitUntil(
      [&] {
        fds = DescriptorCount(peer.pid);
        maps = EventMappingCount(peer.pid);
        return fds <= fds_before && maps <= maps_before;
      },
      kPrompt);
  EXPECT_LE(fds, fds_before) << "descriptors after " << kRemovals << " removals";
  EXPECT_LE(maps, maps_before) << "event mappings after " << kRemovals << " removals";

  const Outcome stop = Ctl("F");
  EXPECT_LT(stop.took, kPrompt);
  EXPECT_TRUE(WaitUntil([&] { return PeersGone(); }, kPrompt));
}

}  // namespace
}  // namespace mox::fault
