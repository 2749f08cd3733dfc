// Named events when another process is frozen or killed while it makes or
// joins one: a command never waits past its budget because of it, a
// half-made file is never taken for an event, an event whose last holder
// left is never brought back by an open, and a file left by an earlier run
// never lends its state.
//
// A process in the middle of making an event is played by hand: a forked
// child that takes the lock bytes a creator holds (the handle byte and the
// creation byte, both exclusive, which also covers a creator of the older
// protocol), maybe writes part of a header, then stops itself or waits to be
// killed.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

#include "child.h"
#include "fault_fixture.h"
#include "platform/linux/object_layout.h"
#include "platform/system_ops.h"

namespace mox::fault {
namespace {

using test::Child;

// A start waits 15 s for its acknowledgements and may take 2 s more.
constexpr milliseconds kStartBudget{15000 + 2000};

// A valid event file of this protocol, in the given state, as an earlier run
// would have left it.
std::string EventImage(bool signalled) {
  std::string image(64, '\0');
  std::memcpy(image.data(), "MOXEVENT", 8);
  const std::uint32_t fields[] = {platform_linux::kEventVersion, 1, signalled ? 1u : 0u};
  std::memcpy(image.data() + 8, fields, sizeof fields);
  return image;
}

// The system call the process sleeps in, or -1.
long SystemCallOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  in >> number;
  return number;
}

bool AwaitSystemCall(pid_t pid, long number, milliseconds within) {
  return WaitUntil([&] { return SystemCallOf(pid) == number; }, within);
}

// A forked process that holds the creator's locks on `file`, after writing
// `prefix` at its start; it stops itself when `stop` is set, else it waits
// to be killed. The locks are held when this returns.
pid_t StartCreator(const fs::path& file, const std::string& prefix, bool stop) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 2;  // the handle byte and the creation byte
    if (fd < 0 || ::fcntl(fd, F_OFD_SETLK, &lock) != 0) ::_exit(1);
    if (!prefix.empty() && ::pwrite(fd, prefix.data(), prefix.size(), 0) < 0) ::_exit(1);
    if (::write(ready[1], "x", 1) != 1) ::_exit(1);
    if (stop) ::raise(SIGSTOP);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c;
  const bool ok = pid > 0 && ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  if (!ok && pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

// The creator of StartCreator, killed at the latest when the test ends.
class Creator {
 public:
  Creator(const fs::path& file, const std::string& prefix, bool stop)
      : pid_(StartCreator(file, prefix, stop)) {}
  ~Creator() { Kill(); }
  Creator(const Creator&) = delete;
  Creator& operator=(const Creator&) = delete;

  pid_t pid() const { return pid_; }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

// A process killed when the test ends, whatever happens to its parent (the
// child of a strace that is killed goes on by itself).
struct KillAtEnd {
  pid_t pid = 0;
  KillAtEnd() = default;
  explicit KillAtEnd(pid_t p) : pid(p) {}
  KillAtEnd(const KillAtEnd&) = delete;
  KillAtEnd& operator=(const KillAtEnd&) = delete;
  ~KillAtEnd() {
    if (pid > 0) ::kill(pid, SIGKILL);
  }
};

// One of the process's threads sleeps in fcntl: waiting for a lock (a delay
// strace injects leaves a thread stopped, not sleeping). The wait may be in
// a helper thread of the bounded lock rather than in the caller's.
bool BlockedInFcntl(pid_t pid) {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream stat(task.path() / "stat");
    std::string tid_field, comm, state;
    stat >> tid_field >> comm >> state;
    std::ifstream syscall(task.path() / "syscall");
    long number = -1;
    syscall >> number;
    if (state == "S" && number == SYS_fcntl) return true;
  }
  return false;
}

class ObjectFault : public Installation {
 protected:
  std::vector<std::pair<std::string, std::string>> Env() const {
    return {
        {"MOX_OBJECT_DIR", objects_.string()}
    };
  }
  // For a child run under strace: the leak checker of a sanitizer build
  // cannot work under ptrace and would end the child with a complaint.
  std::vector<std::pair<std::string, std::string>> TracedEnv() const {
    auto env = Env();
    env.emplace_back("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1");
    return env;
  }
};

TEST_F(ObjectFault, FrozenCreatorHoldsUpNoCommand) {
  Creator creator(ObjectFile("StartPelkarEvent.event"), "", true);
  ASSERT_GT(creator.pid(), 0);

  // The start cannot make its event; it must end within its budget anyway.
  const Outcome start = Ctl("N", {}, kStartBudget);
  EXPECT_FALSE(start.hung) << "the start waited on the frozen creator";
  EXPECT_LT(start.took, kStartBudget);
  EXPECT_EQ(start.exit_code, 0);

  // A create from another process gives up after its bounded wait.
  Child other(Env());
  const auto asked = Clock::now();
  other.Send("create StartPelkarEvent 0");
  EXPECT_EQ(other.Receive(5000), "0") << "the create must give up";
  EXPECT_LT(Clock::now() - asked, milliseconds(2000));

  // Once the creator is gone, everything works again.
  creator.Kill();
  EXPECT_EQ(other.Ask("create StartPelkarEvent 0"), "1");
  const Outcome stop = Ctl("F");
  EXPECT_FALSE(stop.hung);
  EXPECT_EQ(AwaitStatus("EFFE"), "EFFE");
}

// A test child run under strace that slows each of its fcntl calls down by
// `delay_us`, to widen the windows between them.
std::unique_ptr<Child> SlowedChild(const std::vector<std::pair<std::string, std::string>>& env,
                                   int delay_us) {
  return std::make_unique<Child>(
      std::vector<std::string>{"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=fcntl", "-e",
                               "inject=fcntl:delay_exit=" + std::to_string(delay_us)},
      env);
}

// The process strace runs for `child`: the one that makes the calls.
pid_t TraceeOf(Child& child) {
  // Generous: a child whose every close is held up starts slowly, and more
  // so under a sanitizer, whose runtime closes dozens of files on its way.
  child.Send("ping");
  if (child.Receive(60000) != "pong") return 0;
  pid_t tracee = 0;
  const std::string pid = std::to_string(child.pid());
  std::ifstream("/proc/" + pid + "/task/" + pid + "/children") >> tracee;
  return tracee;
}

bool HaveStrace() {
  return std::system("strace -V >/dev/null 2>&1") == 0;
}

// A creator killed half-way through its header, over a file an earlier run
// left in the other state, while two others wait to join: they get one
// event, new, in the state they asked for. The joiners' fcntl calls are
// slowed down, so both are released from their wait before either goes on.
TEST_F(ObjectFault, KilledCreatorLeavesOneFreshEvent) {
  if (!HaveStrace()) GTEST_SKIP() << "needs strace";
  for (const bool asked : {false, true}) {
    SCOPED_TRACE(asked ? "asked signalled" : "asked non-signalled");
    const std::string name = asked ? "StopDumeraEvent" : "StartDumeraEvent";
    const fs::path file = ObjectFile(name + ".event");
    WriteFile(file, EventImage(!asked));
    std::array<std::unique_ptr<Child>, 2> joiners = {SlowedChild(Env(), 20000),
                                                     SlowedChild(Env(), 20000)};
    std::array<pid_t, 2> tracees{};
    std::array<KillAtEnd, 2> kill_tracees;
    for (std::size_t i = 0; i < joiners.size(); ++i) {
      tracees[i] = TraceeOf(*joiners[i]);
      ASSERT_GT(tracees[i], 0);
      kill_tracees[i].pid = tracees[i];
    }
    Creator creator(file, EventImage(asked).substr(0, 12), false);
    ASSERT_GT(creator.pid(), 0);
    // Both block behind the creator's locks before it dies.
    for (auto& j : joiners) j->Send("create " + name + (asked ? " 1" : " 0"));
    for (const pid_t tracee : tracees) {
      ASSERT_TRUE(WaitUntil([&] { return BlockedInFcntl(tracee); }, milliseconds(400)));
    }
    creator.Kill();
    for (auto& j : joiners) ASSERT_EQ(j->Receive(), "1");
    const std::string expected = asked ? "all_signalled" : "timed_out";
    for (auto& j : joiners) EXPECT_EQ(j->Ask("state " + name), expected);
    // One event: a change by one is seen by the other.
    ASSERT_EQ(joiners[0]->Ask((asked ? "reset " : "set ") + name), "1");
    EXPECT_NE(joiners[1]->Ask("state " + name), expected);
  }
}

// An open that saw a holder, whose holder then left before the open took
// its own lock, finds no event, and a later create starts afresh. strace
// slows each of the opener's fcntl calls down to widen that window.
TEST_F(ObjectFault, OpenDoesNotBringBackAnEventWhoseLastHolderLeft) {
  if (!HaveStrace()) GTEST_SKIP() << "needs strace";
  Child holder(Env());
  ASSERT_EQ(holder.Ask("create StartTarvexEvent 1"), "1");
  const std::unique_ptr<Child> opener = SlowedChild(Env(), 300000);
  const pid_t tracee = TraceeOf(*opener);
  ASSERT_GT(tracee, 0);
  opener->Send("open StartTarvexEvent");
  // Held up after its first look, which saw the holder.
  ASSERT_TRUE(AwaitSystemCall(tracee, SYS_fcntl, milliseconds(5000)));
  const KillAtEnd kill_tracee(tracee);
  holder.KillAndWaitForZombie();
  EXPECT_EQ(opener->Receive(10000), "0") << "the open brought back an event nobody held";
  Child creator(Env());
  ASSERT_EQ(creator.Ask("create StartTarvexEvent 0"), "1");
  EXPECT_EQ(creator.Ask("state StartTarvexEvent"), "timed_out")
      << "the new event took the state of the old one";
}

// The file a descriptor of `pid` refers to, or "".
std::string FileOfDescriptor(pid_t pid, long fd) {
  std::error_code ec;
  const fs::path link =
      fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec);
  return ec ? std::string() : link.string();
}

// The process is held up closing its descriptor of `file`: strace delays
// the close at its entry, so the descriptor is still open.
bool ClosingFile(pid_t pid, const fs::path& file) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  std::string argument;
  in >> number >> argument;
  return number == SYS_close && !argument.empty() &&
         FileOfDescriptor(pid, std::stol(argument, nullptr, 16)) == file.string();
}

// A creator whose write fails (a full file system) gives up its handle lock
// before anyone else can decide: the next creator, coming while the failed
// one is still closing its descriptor, makes the event afresh instead of
// joining the empty file ("held but 0 bytes long") or a stale one. The
// failure is said in the refusal line with its error. strace makes every
// pwrite of the failing creator fail with ENOSPC and holds up its closes.
TEST_F(ObjectFault, CreatorWhoseWriteFailsLeavesNoHolderBehind) {
  if (!HaveStrace()) GTEST_SKIP() << "needs strace";
  struct Case {
    const char* name;
    std::string left;  // what an earlier run left in the file
  };
  const Case cases[] = {
      {"no file",                          ""              },
      {"an event of the other state left", EventImage(true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("StopQuilmoEvent") + (c.left.empty() ? "A" : "B");
    const fs::path file = ObjectFile(name + ".event");
    if (!c.left.empty()) WriteFile(file, c.left);
    auto failing = std::make_unique<Child>(
        std::vector<std::string>{"strace", "-f", "-qq", "-o", "/dev/null", "-e",
                                 "trace=pwrite64,close", "-e", "inject=pwrite64:error=ENOSPC", "-e",
                                 "inject=close:delay_enter=400000"},
        TracedEnv());
    const pid_t tracee = TraceeOf(*failing);
    ASSERT_GT(tracee, 0);
    const KillAtEnd kill_tracee(tracee);
    failing->Send("create " + name + " 1");
    // Inside the failed create, closing the event file.
    ASSERT_TRUE(WaitUntil([&] { return ClosingFile(tracee, file); }, milliseconds(10000)));
    Child next(Env());
    EXPECT_EQ(next.Ask("create " + name + " 0"), "1") << "the next creator joined the failed one";
    EXPECT_EQ(next.Ask("state " + name), "timed_out") << "the event is not the one asked for";
    EXPECT_EQ(failing->Receive(10000), "0");
    failing->EndAndWaitForZombie();
    EXPECT_EQ(failing->ReadStderr(), "object_fault_tests: refusing object file " + file.string() +
                                         ": it cannot be written (No space left on device)\n");
    next.EndAndWaitForZombie();
    EXPECT_EQ(next.ReadStderr(), "");
  }
}

// Two processes that hold one mutex at the same moment, many times over:
// exactly one of them hears that it was first, whatever the order. Once at
// full speed, once with every fcntl of both slowed down by strace, so that
// the steps of the two holds interleave.
TEST_F(ObjectFault, OfTwoSimultaneousHoldersExactlyOneIsFirst) {
  struct Setup {
    const char* name;
    int delay_us;  // 0: no strace
    int rounds;
  };
  const Setup setups[] = {
      {"full speed",       0,    200},
      {"slowed by strace", 5000, 60 },
  };
  for (const Setup& setup : setups) {
    SCOPED_TRACE(setup.name);
    if (setup.delay_us > 0 && !HaveStrace()) {
      std::printf("skipped \"%s\": needs strace\n", setup.name);
      continue;
    }
    const auto start = [&] {
      return setup.delay_us > 0 ? SlowedChild(Env(), setup.delay_us)
                                : std::make_unique<Child>(Env());
    };
    const std::unique_ptr<Child> a = start();
    const std::unique_ptr<Child> b = start();
    std::array<KillAtEnd, 2> kill_tracees;
    if (setup.delay_us > 0) {
      kill_tracees[0].pid = TraceeOf(*a);
      kill_tracees[1].pid = TraceeOf(*b);
    }
    std::array<Child*, 2> pair = {a.get(), b.get()};
    for (int round = 0; round < setup.rounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      std::swap(pair[0], pair[1]);
      // Both are sleeping in a read of their input: the two lines wake
      // them together.
      pair[0]->Send("claim MOXRACE_MTX");
      pair[1]->Send("claim MOXRACE_MTX");
      const std::string from_a = a->Receive();
      const std::string from_b = b->Receive();
      ASSERT_TRUE((from_a == "1 first" && from_b == "1 second") ||
                  (from_a == "1 second" && from_b == "1 first"))
          << "a: " << from_a << ", b: " << from_b;
      ASSERT_EQ(a->Ask("release MOXRACE_MTX"), "1");
      ASSERT_EQ(b->Ask("release MOXRACE_MTX"), "1");
      ASSERT_EQ(a->Ask("probe MOXRACE_MTX"), "0");
    }
    // A holder alone is first; one beside it is second.
    ASSERT_EQ(a->Ask("claim MOXRACE_MTX"), "1 first");
    EXPECT_EQ(b->Ask("claim MOXRACE_MTX"), "1 second");
    ASSERT_EQ(a->Ask("release MOXRACE_MTX"), "1");
    ASSERT_EQ(b->Ask("release MOXRACE_MTX"), "1");
  }
}

}  // namespace
}  // namespace mox::fault

// Started with "--child", the binary is a child process of a test.
int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--child") == 0) return mox::test::RunChildCommands();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
