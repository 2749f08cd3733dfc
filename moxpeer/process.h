// The parts of a peer that differ by operating system: the name it was
// started under, the signals that ask it to stop, and the program it may run
// as its work. One set of source files per system provides them
// (process_posix.cc, stop_signals_posix.cc, readiness_posix.cc;
// process_win32.cc); the peer logic has no system code.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "moxpeer/work_plan.h"

namespace mox::moxpeer {

/// The file name this program was started under, without its directory:
/// "KARN.EXE" when an installation placed it as ".../MOX/KARN.EXE". On POSIX
/// this is the last part of `argv0`; on Windows the module file name.
std::string OwnBaseName(const char* argv0);

/// True where a program can tell the peer that it is ready (`ready =
/// notify` and `ready = fd:N`); elsewhere only `ready = started` exists.
extern const bool kRelaysReadiness;

/// This process's id, for the peer's record.
[[nodiscard]] std::int64_t OwnProcessId();

/// The signals that ask a peer to stop: SIGTERM, SIGINT and SIGHUP on POSIX;
/// none on Windows, where a peer has no console to receive them.
class StopSignals {
 public:
  /// Holds the stop signals back from every thread, so that they neither end
  /// the process nor interrupt it, and only a Watch receives them. Must run
  /// first in main, before any thread exists: a thread started earlier keeps
  /// its own mask and would take the default action.
  static void Block();

  /// Calls `on_signal` from another thread for each stop signal that arrives
  /// (one held back before this call included) until the watch is
  /// destroyed. Null when the system refuses the means to watch.
  [[nodiscard]] static std::unique_ptr<StopSignals> Watch(std::function<void()> on_signal);

  /// Stops watching; returns once `on_signal` can no longer be called.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  struct State;  // per system

 private:
  explicit StopSignals(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

/// How long a program gets to end by itself after being asked to stop
/// before it is forced to.
inline constexpr std::chrono::milliseconds kChildStopGrace{10000};

/// What a running program reports, each at most once and from another
/// thread than the one that started it.
struct ChildEvents {
  /// It said it is ready (`ready = notify` or `fd:N` only).
  std::function<void()> ready;
  /// It has ended, by itself or through Stop.
  std::function<void()> ended;
};

/// How a program ended.
struct ChildExit {
  bool signalled = false;  // a signal ended it (POSIX)
  int value = 0;           // its exit code, or the number of that signal
};

/// A program run as a peer's work. It starts in the peer's current directory
/// with the peer's environment (plus NOTIFY_SOCKET for `ready = notify`),
/// its standard output and error appended to `WorkPlan::output` through one
/// open file. On POSIX its other streams are the null device and it gets no
/// other descriptor of the peer's; it leads a process group of its own, and
/// runs under a keeper (keeper_posix.h) that kills everything the program
/// started once the program has ended, and kills the program and all of that
/// when the thread that started it ends, which is why Start belongs on the
/// main thread: a peer killed outright takes its program with it. On
/// Windows it has the peer's own standard handles where no output file
/// replaces them, and runs in a job object that ends with the program and
/// with the peer, when the system grants one.
class ChildProcess {
 public:
  /// Starts `work.command`, a program and its arguments (split by the
  /// Windows rules on POSIX, as a launch splits parameters, and looked up
  /// in PATH when it names no directory; handed over as written on
  /// Windows). Null when it could not be started, with the reason in
  /// `error`; nothing is left running then. Started, `error` may still say
  /// that it runs with less than asked, for the peer to pass on (Windows:
  /// without its job, and why).
  [[nodiscard]] static std::unique_ptr<ChildProcess> Start(const WorkPlan& work, ChildEvents events,
                                                           std::string& error);

  /// Stops the program if it still runs, then waits for its end.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  /// Asks the program to end (on POSIX SIGTERM to every process of its
  /// tree, stopped ones continued) and forces it (SIGKILL to everything it
  /// started; on Windows, terminate the job) when its tree is still there
  /// after `grace`; the program's own end does not cut the grace short for
  /// the rest of the tree. Returns once the program and its tree have
  /// ended; at once if they already had. On POSIX the wait after the force
  /// is bounded too: a keeper that does not finish is ended by the peer
  /// itself, with the program's tree, and the text returned says so;
  /// nothing returned when all went as asked.
  [[nodiscard]] std::optional<std::string> Stop(std::chrono::milliseconds grace);

  /// How the program ended, once `ChildEvents::ended` has been called;
  /// nothing before, or when the system could not tell.
  [[nodiscard]] std::optional<ChildExit> Exit() const;

  /// The program's process id, for the peer's record.
  [[nodiscard]] std::int64_t Pid() const;

  struct State;  // per system

 private:
  explicit ChildProcess(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace mox::moxpeer
