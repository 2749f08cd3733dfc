/*
 * Runs moxctrl and the peers as child processes with their output sent to fresh files, then looks
 * at them only from outside. It reads the status through "moxctrl C" and MOXCTRL.DAT, finds
 * processes by the environment marker, and reads event state straight from the object files.
 * Launch sets the marker and the object directory. Run, and StartCtl followed by Finish, pair
 * Launch with support::Collect. Processes feeds AllPeers, which feeds Peers, PeersGone and
 * OnePeer. HoldHandleByte lets a test hold an object file as a handle would.
 */
#include "fault_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <string_view>
#include <thread>

namespace mox::fault {
namespace {

// A fresh pair of output files per run: runs may overlap.
std::pair<fs::path, fs::path> OutputFiles(const fs::path& io) {
  // The counter is static and atomic, so it is shared by every fixture and thread: the first call
  // gives out.0/err.0 and the next gives out.1/err.1. A StartCtl and a later Ctl therefore never
  // write to the same files.
  static std::atomic<unsigned> counter{0};
  const std::string n = std::to_string(counter++);
  return {io / ("out." + n), io / ("err." + n)};
}

}  // namespace

bool ValidStatusLetters(const std::string& letters) {
  // Positions 0 and 3 accept S or E, and positions 1 and 2 accept N or F. For example, "ENFE"
  // passes, while "ENFS" passes too and "ENNX" fails at position 3.
  static constexpr std::string_view kPairs[4] = {"SE", "NF", "NF", "SE"};
  if (letters.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    if (kPairs[i].find(letters[i]) == std::string_view::npos) return false;
  }
  return true;
}

bool InSystemCall(pid_t pid, long number) {
  const std::string text = ReadFile("/proc/" + std::to_string(pid) + "/syscall");
  // An empty or non-numeric first field gives false, such as a process that is running rather than
  // blocked. The digit check comes before std::stol so that stol never throws.
  const std::string first = text.substr(0, text.find(' '));
  return !first.empty() && first.find_first_not_of("0123456789") == std::string::npos &&
         std::stol(first) == number;
}

ScopedFd& ScopedFd::operator=(ScopedFd&& other) noexcept {
  // The self-move check stops the descriptor from being closed and then kept. Otherwise the old
  // descriptor is closed before the new one is taken over.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

ScopedFd::~ScopedFd() {
  if (fd_ >= 0) ::close(fd_);
}

ScopedFd HoldHandleByte(const fs::path& path) {
  // O_CREAT also creates a missing file with mode 0600, and a symbolic link is followed. O_CLOEXEC
  // keeps the descriptor out of the programs the test launches.
  ScopedFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return fd;
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  // The lock is a non-blocking open-file-description read lock on byte 0 only. It fails if another
  // holder has a conflicting write lock, and that failure closes the descriptor and returns an
  // invalid one.
  if (::fcntl(fd.get(), F_OFD_SETLK, &lock) != 0) return ScopedFd();
  return fd;
}

// --- Installation -------------------------------------------------------------

void Installation::SetUp() {
  ASSERT_NO_FATAL_FAILURE(MakeDirectories("mox-fault"));
  peer_program_ = fs::canonical(MOXPEER_PATH).string();
  ASSERT_NO_FATAL_FAILURE(CopyDemoInstallation());
}

// Whatever the test left running there ends before the root goes, even
// when the test is killed (installation_dirs.h).
void Installation::TearDown() {
  RemoveDirectories();
}

pid_t Installation::Launch(const std::vector<std::string>& args, const fs::path& cwd,
                           const fs::path& out, const fs::path& err,
                           const fs::path& objects) const {
  // The marker that finds the test's processes again, even those run with a
  // different object directory or none.
  std::vector<std::string> set = {"MOX_FAULT_TEST=" + objects_.string()};
  // With an empty `objects`, only the marker is set.
  if (!objects.empty()) set.push_back("MOX_OBJECT_DIR=" + objects.string());
  return support::SpawnRedirected(args, cwd, support::EnvironmentWith(set, {"MOX_OBJECT_DIR"}), out,
                                  err);
}

Outcome Installation::Run(const std::vector<std::string>& args, const fs::path& cwd,
                          std::optional<fs::path> objects, milliseconds limit) const {
  const auto [out, err] = OutputFiles(io_);
  const auto start = Clock::now();
  // Without `objects`, the run uses the test's own object directory.
  const pid_t pid = Launch(args, cwd, out, err, objects.value_or(objects_));
  return support::Collect(pid, start, out, err, limit);
}

Outcome Installation::Ctl(const std::string& argument, const fs::path& cwd,
                          milliseconds limit) const {
  return Run({MOXCTRL_PATH, argument}, cwd.empty() ? install_ : cwd, std::nullopt, limit);
}

Installation::Running Installation::StartCtl(const std::string& argument) const {
  Running r;
  std::tie(r.out, r.err) = OutputFiles(io_);
  r.started = Clock::now();
  r.pid = Launch({MOXCTRL_PATH, argument}, install_, r.out, r.err, objects_);
  return r;
}

Outcome Installation::Finish(const Running& running, milliseconds limit) const {
  return support::Collect(running.pid, running.started, running.out, running.err, limit);
}

std::string Installation::Status(const fs::path& cwd) const {
  const Outcome o = Ctl("C", cwd, kPrompt);
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.err, "");
  // MOXCTRL.DAT is read from the directory the command ran in, so the printed line and the file
  // are compared for the same run.
  const std::string letters = ReadFile((cwd.empty() ? install_ : cwd) / "MOXCTRL.DAT");
  EXPECT_EQ(o.out, StatusLine(letters));
  EXPECT_TRUE(ValidStatusLetters(letters)) << letters;
  return letters;
}

std::string Installation::AwaitStatus(const std::string& letters, milliseconds within) const {
  std::string seen;
  // The assignment inside the predicate keeps the last reading even when time runs out.
  // WaitUntil's result is ignored and the caller compares the returned letters.
  WaitUntil([&] { return (seen = Status()) == letters; }, within);
  return seen;
}

void Installation::SetParameters(const std::string& relative, const std::string& text) const {
  WriteFile(install_ / relative, text);
}

std::vector<Process> Installation::Processes() const {
  return support::ProcessesWith("MOX_FAULT_TEST=" + objects_.string());
}

std::vector<Process> Installation::Peers(const std::string& executable) const {
  std::vector<Process> peers;
  for (Process& p : AllPeers()) {
    if (support::BaseName(p.argv[0]) == executable) peers.push_back(std::move(p));
  }
  return peers;
}

std::vector<Process> Installation::AllPeers() const {
  std::vector<Process> peers;
  for (Process& p : Processes()) {
    // Peers are matched on the executable canonicalised in SetUp; argv[0] then tells which
    // installed peer each one is.
    if (p.exe == peer_program_ && !p.argv.empty()) peers.push_back(std::move(p));
  }
  return peers;
}

bool Installation::PeersGone() const {
  return AllPeers().empty() && !ObjectsHeld();
}

Process Installation::OnePeer(const std::string& executable) const {
  std::vector<Process> peers = Peers(executable);
  EXPECT_EQ(peers.size(), 1u) << executable;
  // On a wrong count the expectation fails, but the function still returns the first peer or an
  // empty Process.
  return peers.empty() ? Process{} : peers.front();
}

std::optional<std::uint32_t> Installation::EventWord(const std::string& event_name) const {
  const std::string bytes = ReadFile(objects_ / (event_name + ".event"));
  if (bytes.size() != 64 || bytes.compare(0, 8, "MOXEVENT") != 0) return std::nullopt;
  std::uint32_t word = 0;
  // The word is bytes 16 to 19 read little-endian. For example, the bytes 01 00 00 00 give word 1.
  for (int i = 3; i >= 0; --i) word = (word << 8) | static_cast<unsigned char>(bytes[16 + i]);
  return word;
}

bool Installation::EventSignalled(const std::string& event_name) const {
  const std::optional<std::uint32_t> word = EventWord(event_name);
  // An event counts as signalled when bit 0 of its word is set; when there is no valid 64-byte
  // file, the result is false.
  return word && (*word & 1u) != 0;
}

}  // namespace mox::fault
