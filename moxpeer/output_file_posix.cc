#include "moxpeer/output_file_posix.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace mox::moxpeer {
namespace {

// The path a symbolic link at `link` points to, relative targets taken from
// the link's directory. False when `link` is not a symbolic link.
bool FollowLink(const std::string& link, std::string& target) {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return false;
  const std::string to(buffer, static_cast<std::size_t>(n));
  const auto slash = link.rfind('/');
  target = to.front() == '/' || slash == std::string::npos ? to : link.substr(0, slash + 1) + to;
  return true;
}

}  // namespace

int OpenOutputFile(const std::string& file, OutputWrites writes) {
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  // As many links as the kernel follows in one path, and a few races.
  constexpr int kAttempts = 48;
  std::string path = file;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    int fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0640);
    if (fd >= 0) {
      ::fchmod(fd, 0640);
    } else if (errno == EEXIST) {
      fd = ::open(path.c_str(), kFlags);
      if (fd < 0 && errno == ENOENT) {
        // O_EXCL does not follow a symbolic link: one whose target is not
        // there yet has its target created, as `>>` would. Otherwise the
        // file was removed in between: try again.
        std::string target;
        if (FollowLink(path, target)) path = target;
        continue;
      }
    }
    // Non-blocking to open a FIFO without waiting for a reader; the
    // program's writes then block as they would on any output.
    if (fd >= 0 && writes == OutputWrites::blocking) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    return fd;
  }
  errno = ELOOP;
  return -1;
}

}  // namespace mox::moxpeer
