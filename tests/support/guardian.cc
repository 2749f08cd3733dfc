#include "guardian.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace mox::support {
namespace {

std::string Errno(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Reads exactly `size` bytes unless the pipe ends or `within` passes first.
bool ReadWithin(int fd, void* data, std::size_t size, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  auto* bytes = static_cast<char*>(data);
  std::size_t have = 0;
  while (have < size) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = ::read(fd, bytes + have, size - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    have += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

Guardian::~Guardian() {
  if (command_ >= 0) ::close(command_);
  if (report_ >= 0) ::close(report_);
}

bool Guardian::Start(const std::filesystem::path& root, std::string& error) {
  // Both pipes close on exec, so that no program this test runs holds
  // them; the guardian gets its ends as descriptors 3 and 4.
  int watch[2];
  int report[2];
  if (::pipe2(watch, O_CLOEXEC) != 0) {
    error = Errno("pipe2");
    return false;
  }
  if (::pipe2(report, O_CLOEXEC) != 0) {
    error = Errno("pipe2");
    ::close(watch[0]);
    ::close(watch[1]);
    return false;
  }
  // Everything the child needs is made before the fork: this process may
  // have threads, so the child calls only async-signal-safe functions.
  std::string program = MOX_TEST_GUARDIAN_PATH;
  std::string root_arg = root.string();
  std::string test_arg = std::to_string(::getpid());
  char* argv[] = {program.data(), root_arg.data(), test_arg.data(), nullptr};
  char* envp[] = {nullptr};
  const int dev_null = ::open("/dev/null", O_RDWR | O_CLOEXEC);

  const pid_t middle = ::fork();
  if (middle == 0) {
    // A session of its own, and a parent that has gone: neither the test's
    // process group nor its process tree includes the guardian.
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    // Descriptors 3 and 4 from the pipes, without a clash between them.
    const int watch_end = ::fcntl(watch[0], F_DUPFD, 10);
    const int report_end = ::fcntl(report[1], F_DUPFD, 10);
    if (dev_null < 0 || watch_end < 0 || report_end < 0) ::_exit(127);
    if (::dup2(dev_null, 0) < 0 || ::dup2(dev_null, 1) < 0 || ::dup2(dev_null, 2) < 0 ||
        ::dup2(watch_end, 3) < 0 || ::dup2(report_end, 4) < 0) {
      ::_exit(127);
    }
    ::close_range(5, ~0U, 0);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv, envp);
    ::_exit(127);
  }
  if (dev_null >= 0) ::close(dev_null);
  ::close(watch[0]);
  ::close(report[1]);
  if (middle < 0) {
    error = Errno("fork");
    ::close(watch[1]);
    ::close(report[0]);
    return false;
  }
  while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_t pid = -1;
  if (!ReadWithin(report[0], &pid, sizeof pid, std::chrono::seconds(60))) {
    error = "the guardian " MOX_TEST_GUARDIAN_PATH " did not start";
    ::close(watch[1]);
    ::close(report[0]);
    return false;
  }
  command_ = watch[1];
  report_ = report[0];
  pid_ = pid;
  return true;
}

bool Guardian::Finish(std::chrono::milliseconds within, std::string& error) {
  if (command_ < 0) return true;
  const char now = 'x';
  if (::write(command_, &now, 1) != 1) error = Errno("write to the guardian");
  ::close(command_);
  command_ = -1;
  char result = 1;
  const bool reported = ReadWithin(report_, &result, 1, within);
  ::close(report_);
  report_ = -1;
  // The children of this test that the guardian killed.
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  if (!reported) {
    error = "the guardian (pid " + std::to_string(pid_) + ") did not finish within " +
            std::to_string(within.count()) + " ms";
    return false;
  }
  if (result != 0) {
    error = "the guardian (pid " + std::to_string(pid_) + ") could not remove everything";
    return false;
  }
  return true;
}

}  // namespace mox::support
