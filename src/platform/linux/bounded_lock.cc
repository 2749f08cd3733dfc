#include "platform/linux/bounded_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "platform/linux/futex.h"
#include "platform/linux/ofd_lock.h"

namespace mox::platform_linux {
namespace {

// A real-time signal of our own: its only job is to make a blocked
// F_OFD_SETLKW return EINTR. Far from SIGRTMIN, which libraries tend to use
// first. Programs we launch get every signal at its default.
int WakeSignal() {
  return SIGRTMAX - 2;
}

// Installed once, never removed, without SA_RESTART (the kernel would
// otherwise restart the fcntl). It does nothing: a late signal, after the
// wait ended, is harmless.
void InstallHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ::sigaction(WakeSignal(), &action, nullptr);
  });
}

// A timer that sends the wake signal to this thread at the deadline and
// then every few milliseconds, until destroyed: the repeats make sure a
// signal that arrives just before the fcntl begins cannot leave it blocked.
class ThreadAlarm {
 public:
  explicit ThreadAlarm(const timespec& at) {
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = WakeSignal();
    event._sigev_un._tid = ::gettid();
    if (::timer_create(CLOCK_MONOTONIC, &event, &timer_) != 0) return;
    armed_ = true;
    itimerspec when{};
    when.it_value = at;
    when.it_interval.tv_nsec = 2 * 1000000L;
    if (::timer_settime(timer_, TIMER_ABSTIME, &when, nullptr) != 0) {
      ::timer_delete(timer_);
      armed_ = false;
    }
  }
  ~ThreadAlarm() {
    if (armed_) ::timer_delete(timer_);
  }
  ThreadAlarm(const ThreadAlarm&) = delete;
  ThreadAlarm& operator=(const ThreadAlarm&) = delete;

  bool armed() const { return armed_; }

 private:
  timer_t timer_{};
  bool armed_ = false;
};

// The wake signal unblocked in this thread for the wait, the mask restored
// afterwards.
class SignalUnblocked {
 public:
  SignalUnblocked() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, WakeSignal());
    ::pthread_sigmask(SIG_UNBLOCK, &set, &saved_);
  }
  ~SignalUnblocked() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  SignalUnblocked(const SignalUnblocked&) = delete;
  SignalUnblocked& operator=(const SignalUnblocked&) = delete;

 private:
  sigset_t saved_;
};

}  // namespace

int LockWithin(int fd, short type, off_t byte, std::chrono::milliseconds limit) {
  const int first = TryLock(fd, type, byte);
  if (first != EAGAIN && first != EACCES) return first;

  const Deadline deadline(static_cast<std::uint32_t>(limit.count()));
  InstallHandler();
  const SignalUnblocked unblocked;
  const ThreadAlarm alarm(*deadline.get());
  // Without a timer there is no way to wait with a bound: fail rather than
  // wait without one.
  if (!alarm.armed()) return first;

  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLKW, &lock) == 0) return 0;
    if (errno != EINTR) return errno;
    // Another signal may have interrupted the wait before its time.
    if (deadline.Passed()) return ETIMEDOUT;
  }
}

}  // namespace mox::platform_linux
