// A program for a peer to run in the end-to-end tests and the relay
// benchmark, announcing its readiness the notify way:
//
//   notify_program DELAY_MS [MODE]
//
// After DELAY_MS it sends "STATUS=up\nREADY=1" as one datagram to the
// address in NOTIFY_SOCKET ("/path" or "@abstract"), then sleeps until a
// signal ends it. MODE "silent" sends nothing; MODE "exit" ends after
// DELAY_MS without a word; MODE "once" sends and ends at once, as the
// notify helper of a wrapper script does (`helper; exec program`). Exit code 2 on bad arguments, 3
// when NOTIFY_SOCKET is missing or the datagram cannot be sent.
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

bool Notify(std::string_view message) {
  const char* address = std::getenv("NOTIFY_SOCKET");
  if (address == nullptr) return false;
  const std::size_t length = std::strlen(address);
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  if (length == 0 || length >= sizeof to.sun_path) return false;
  std::memcpy(to.sun_path, address, length);
  socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  if (address[0] == '@') {
    to.sun_path[0] = '\0';  // abstract: no terminating NUL counted
  } else {
    ++size;
  }
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool sent =
      ::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&to),
               size) == static_cast<ssize_t>(message.size());
  ::close(fd);
  return sent;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) return 2;
  const long delay_ms = std::strtol(argv[1], nullptr, 10);
  const std::string_view mode = argc > 2 ? argv[2] : "";
  if (delay_ms < 0 || (mode != "" && mode != "silent" && mode != "exit" && mode != "once")) {
    return 2;
  }
  timespec delay{delay_ms / 1000, (delay_ms % 1000) * 1000000};
  while (::nanosleep(&delay, &delay) != 0) {
  }
  if (mode == "exit") return 0;
  if (mode != "silent" && !Notify("STATUS=up\nREADY=1")) return 3;
  if (mode == "once") return 0;
  for (;;) ::pause();
}
