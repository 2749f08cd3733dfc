// The keeper: a small process between a peer and the program it runs, so
// that nothing the program starts outlives the peer.
//
// The peer forks the keeper (without exec), the keeper forks and execs the
// program. The keeper is a child subreaper: whatever the program starts and
// leaves behind (a `sh -c` wrapper's command, a background helper, a daemon
// that forked twice and called setsid) becomes the keeper's child once its
// own parent has gone. When the peer asks for a stop, the keeper sends
// SIGTERM to every process of the program's tree and waits for the whole
// tree to end, the program's own end not cutting that short. When the
// program has ended by itself, when the peer asks it to force the stop, or
// when the peer itself goes (its death signal), the keeper kills every
// process below it, reaps them, reports how the program ended and exits.
// It keeps none of the peer's descriptors but those it passes on: the
// peer's mutex is the peer's alone, so a peer's death frees it whatever
// state the keeper is in.
//
// The keeper lives in the child of a threaded process: everything it does
// is async-signal-safe, and it allocates nothing.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace mox::moxpeer {

/// What the keeper tells the peer through its report pipe, one record at a
/// time: first kStarted or kFailed, and after kStarted, kEnded just before
/// it exits.
struct KeeperRecord {
  enum Kind : std::int32_t {
    kStarted = 1,  // value: the program's pid, which is also its process group
    kFailed = 2,   // value: the errno of the failed start; nothing runs
    kEnded = 3,    // value: the program's wait status
  };
  std::int32_t kind = 0;
  std::int32_t value = 0;
};

/// Sent by the peer to the keeper: a stop is asked for; pass SIGTERM on to
/// every process of the program's tree, and end once all of them have.
inline constexpr int kKeeperAskSignal = SIGTERM;
/// Sent by the peer to the keeper, and by the kernel when the peer's thread
/// that forked the keeper ends: kill everything below the keeper now. The
/// peer follows each of its signals with SIGCONT, so that a stopped keeper
/// acts on it.
inline constexpr int kKeeperSweepSignal = SIGUSR1;

/// Everything the keeper and the program need, made before the fork.
struct ExecPlan {
  std::string path;  // the program's file
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::vector<char*> argv;
  std::vector<char*> envp;
  pid_t peer = -1;
  // Descriptors to place in the program, by number: 0, 1, 2 and the
  // readiness descriptor (source -1: none).
  std::array<int, 4> sources{-1, -1, -1, -1};
  std::array<int, 4> targets{0, 1, 2, -1};
  int report = -1;  // the writing end of the keeper's report pipe
  // A notify socket's file and directory (empty: none), which the keeper
  // removes once the program's tree has ended: a peer killed outright
  // cannot remove them itself.
  std::string notify_path;
  std::string notify_dir;
};

/// The keeper's whole life, in the child of the peer's fork.
[[noreturn]] void RunKeeper(const ExecPlan& plan);

}  // namespace mox::moxpeer
