// SIGTERM, SIGINT and SIGHUP as stop requests. They are blocked in every
// thread from the start of main and read from a signalfd by a thread of
// their own, so no code runs in a signal handler and a signal that comes
// before the peer is ready to stop simply waits.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>

#include <array>
#include <cerrno>

#include "moxpeer/fd_posix.h"
#include "moxpeer/process.h"

namespace mox::moxpeer {
namespace {

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
  return set;
}

}  // namespace

struct StopSignals::State {
  UniqueFd signals;
  std::function<void()> on_signal;
  CancellableThread watcher;  // last: stopped before the rest goes

  void Run(int cancel_fd) {
    std::array<pollfd, 2> fds{
        {{signals.get(), POLLIN, 0}, {cancel_fd, POLLIN, 0}}
    };
    for (;;) {
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      signalfd_siginfo info;
      while (::read(signals.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        on_signal();
      }
    }
  }
};

void StopSignals::Block() {
  const sigset_t set = StopSet();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::unique_ptr<StopSignals> StopSignals::Watch(std::function<void()> on_signal) {
  auto state = std::make_unique<State>();
  const sigset_t set = StopSet();
  state->signals.Reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!state->signals || !state->watcher.Open()) return nullptr;
  state->on_signal = std::move(on_signal);
  State* s = state.get();
  s->watcher.Start([s](int cancel_fd) { s->Run(cancel_fd); });
  return std::unique_ptr<StopSignals>(new StopSignals(std::move(state)));
}

StopSignals::StopSignals(std::unique_ptr<State> state) : state_(std::move(state)) {}

StopSignals::~StopSignals() {
  state_->watcher.Stop();
}

}  // namespace mox::moxpeer
