// The peer's log on Linux: syslog, and the output file.
//
// The syslog client is this small one rather than syslog(3), because a line
// must never hold the peer up: syslog(3) blocks while the daemon's queue is
// full or, on a stream socket, while the daemon does not accept; this one
// drops the line. It also takes its socket's path, so a test can read the
// lines back from a socket of its own. Both sinks count what they drop and
// say it once they can write again.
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
#include <string>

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

// What a sink says once it can write again after dropping lines.
std::string DroppedNote(unsigned long dropped, const char* where) {
  return std::to_string(dropped) + (dropped == 1 ? " earlier line" : " earlier lines") +
         " could not be written to " + where + " at the time and " +
         (dropped == 1 ? "was" : "were") + " dropped";
}

// One line to the syslog socket, never waiting: a datagram, or where the
// socket is a stream one (some containers, some daemons), a connection of
// its own that is refused rather than waited for when the daemon does not
// accept, and a send that is refused rather than waited for when it does
// not read.
bool SendTo(const sockaddr_un& address, int type, const std::string& line) {
  const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool sent = false;
  const auto* to = reinterpret_cast<const sockaddr*>(&address);
  if (type == SOCK_DGRAM) {
    sent = ::sendto(fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL, to,
                    sizeof address) == static_cast<ssize_t>(line.size());
  } else if (::connect(fd, to, sizeof address) == 0) {
    // A stream socket takes lines ended by a NUL byte.
    sent = ::send(fd, line.c_str(), line.size() + 1, MSG_DONTWAIT | MSG_NOSIGNAL) ==
           static_cast<ssize_t>(line.size() + 1);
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
    if (dropped_ > 0) {
      if (!Send(Severity::warning, DroppedNote(dropped_, "the system log"))) {
        ++dropped_;
        return;
      }
      dropped_ = 0;
    }
    if (!Send(severity, message)) ++dropped_;
  }

 private:
  bool Send(Severity severity, std::string_view message) {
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
    std::string line = head;
    line += message;
    if (stream_) return SendTo(address_, SOCK_STREAM, line);
    if (SendTo(address_, SOCK_DGRAM, line)) return true;
    if (errno != EPROTOTYPE) return false;
    stream_ = true;
    return SendTo(address_, SOCK_STREAM, line);
  }

  std::string name_;
  sockaddr_un address_{};
  bool stream_ = false;        // the socket has been found to be a stream one
  unsigned long dropped_ = 0;  // lines not sent since the last that was
};

class File final : public PeerLog {
 public:
  File(std::string path, std::string name) : path_(std::move(path)), name_(std::move(name)) {}

  void Say(Severity /*severity*/, std::string_view message) override {
    // Never waiting: a FIFO whose reader has stopped reading (a log shipper
    // that hangs) refuses the line rather than holding the peer up, in the
    // middle of a stop, say.
    const int fd = OpenOutputFile(path_, OutputWrites::non_blocking);
    if (fd < 0) {
      ++dropped_;
      return;
    }
    std::string text;
    if (dropped_ > 0) text = FileLogLine(name_, DroppedNote(dropped_, "this file")) + '\n';
    text += FileLogLine(name_, message);
    text += '\n';
    // One write, so that the lines are not split by the program's.
    ssize_t n;
    while ((n = ::write(fd, text.data(), text.size())) < 0 && errno == EINTR) {
    }
    ::close(fd);
    if (n < 0) {
      ++dropped_;
    } else {
      dropped_ = 0;
    }
  }

 private:
  std::string path_;
  std::string name_;
  unsigned long dropped_ = 0;  // lines not written since the last that was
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
