// The peer's log on Linux: syslog, and the output file.
//
// The syslog client is this small one rather than syslog(3), because a line
// must never hold the peer up: syslog(3) blocks while the daemon's queue is
// full, this one drops the line. It also takes its socket's path, so a test
// can read the lines back from a socket of its own.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "moxpeer/output_file_posix.h"
#include "moxpeer/peer_log.h"

namespace mox::moxpeer {
namespace {

// LOG_DAEMON and the severities of <syslog.h>.
constexpr int kFacilityDaemon = 3 << 3;

int SyslogSeverity(Severity severity) {
  switch (severity) {
    case Severity::error:
      return 3;
    case Severity::warning:
      return 4;
    case Severity::notice:
      return 5;
  }
  return 5;
}

bool SendTo(const sockaddr_un& address, int type, const std::string& datagram) {
  const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool sent = false;
  const auto* to = reinterpret_cast<const sockaddr*>(&address);
  if (type == SOCK_DGRAM) {
    sent = ::sendto(fd, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL, to,
                    sizeof address) == static_cast<ssize_t>(datagram.size());
  } else if (::connect(fd, to, sizeof address) == 0) {
    // A stream socket takes lines ended by a NUL byte.
    sent = ::send(fd, datagram.c_str(), datagram.size() + 1, MSG_DONTWAIT | MSG_NOSIGNAL) ==
           static_cast<ssize_t>(datagram.size() + 1);
  }
  const int error = errno;
  ::close(fd);
  errno = error;
  return sent;
}

class Syslog final : public PeerLog {
 public:
  Syslog(std::string name, const std::string& socket_path) : name_(std::move(name)) {
    address_.sun_family = AF_UNIX;
    std::strncpy(address_.sun_path, socket_path.c_str(), sizeof address_.sun_path - 1);
  }

  void Say(Severity severity, std::string_view message) override {
    // <PRI>Mmm dd hh:mm:ss NAME[PID]: message, which every syslog daemon and
    // the journal read; the name becomes the line's identifier.
    static constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const time_t now = ::time(nullptr);
    tm local{};
    ::localtime_r(&now, &local);
    char head[96];
    std::snprintf(head, sizeof head,
                  "<%d>%s %2d %02d:%02d:%02d %s[%ld]: ", kFacilityDaemon | SyslogSeverity(severity),
                  kMonths[local.tm_mon % 12], local.tm_mday, local.tm_hour, local.tm_min,
                  local.tm_sec, name_.c_str(), static_cast<long>(::getpid()));
    std::string datagram = head;
    datagram += message;
    if (!SendTo(address_, SOCK_DGRAM, datagram) && errno == EPROTOTYPE) {
      (void)SendTo(address_, SOCK_STREAM, datagram);
    }
  }

 private:
  std::string name_;
  sockaddr_un address_{};
};

class File final : public PeerLog {
 public:
  File(std::string path, std::string name) : path_(std::move(path)), name_(std::move(name)) {}

  void Say(Severity /*severity*/, std::string_view message) override {
    const int fd = OpenOutputFile(path_);
    if (fd < 0) return;
    std::string line = FileLogLine(name_, message);
    line += '\n';
    // One write, so that the line is not split by the program's.
    while (::write(fd, line.data(), line.size()) < 0 && errno == EINTR) {
    }
    ::close(fd);
  }

 private:
  std::string path_;
  std::string name_;
};

}  // namespace

std::unique_ptr<PeerLog> SystemLog(std::string name, std::string socket_path) {
  return std::make_unique<Syslog>(std::move(name), socket_path);
}

std::unique_ptr<PeerLog> FileLog(std::string path, std::string name) {
  return std::make_unique<File>(std::move(path), std::move(name));
}

std::string LocalTimestamp() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  ::localtime_r(&now.tv_sec, &local);
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03ld", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                now.tv_nsec / 1000000);
  return text;
}

}  // namespace mox::moxpeer
