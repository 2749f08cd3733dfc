#include "moxpeer/readiness_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "moxpeer/fd_posix.h"

namespace mox::moxpeer {
namespace {

// Notifications are short; a datagram longer than this is dropped rather
// than read in part, as a READY=1 past the cut could not be seen.
constexpr std::size_t kMaxDatagram = 4096;
// Room for the credentials and for descriptors a sender may attach, which
// are closed unread.
constexpr std::size_t kControlSpace = CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int) * 253);

bool HoldsReadyLine(std::string_view text) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (text.substr(0, end) == "READY=1") return true;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return false;
}

// A name unique among this system's live processes: the pid and a counter.
std::string AbstractName() {
  static std::atomic<unsigned> counter{0};
  return "moxpeer-notify-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

}  // namespace

struct ReadinessChannel::State {
  ReadyBy kind = ReadyBy::notify;
  UniqueFd own;          // the socket, or the reading end of the pipe
  UniqueFd program_end;  // the writing end of the pipe, until the program has it
  int program_fd = -1;
  std::string environment_entry;
  std::string socket_path;    // a path socket's file, removed at the end
  std::string socket_dir;     // and its private directory
  bool private_path = false;  // a path socket in a directory of the program's user alone
  uid_t program_user = 0;
  pid_t program_group = -1;
  std::function<void()> on_ready;
  bool announced = false;
  CancellableThread relay;  // last: stopped before the rest goes

  ~State() {
    relay.Stop();
    if (!socket_path.empty()) ::unlink(socket_path.c_str());
    if (!socket_dir.empty()) ::rmdir(socket_dir.c_str());
  }

  void Announce() {
    if (announced) return;
    announced = true;
    on_ready();
  }

  // The kernel fills in the sender's real user and process ids, which a
  // sender cannot forge. Only the program's user reaches a path socket in
  // its private directory, so that user's word is the program's; its
  // sender may have ended and been reaped by the time the datagram is read
  // (`notify-helper; exec program`). Anyone reaches an abstract name, so
  // there the sender must also still be a process of the program's group.
  bool FromProgram(const msghdr& message) const {
    bool trusted = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr;
         c = CMSG_NXTHDR(const_cast<msghdr*>(&message), c)) {
      if (c->cmsg_level != SOL_SOCKET) continue;
      if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
        ucred cred;
        std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
        trusted = cred.uid == program_user &&
                  (private_path || (cred.pid > 0 && ::getpgid(cred.pid) == program_group));
      } else if (c->cmsg_type == SCM_RIGHTS) {
        const std::size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < n; ++i) {
          int fd;
          std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
          ::close(fd);
        }
      }
    }
    return trusted;
  }

  // Reads every queued datagram.
  void DrainDatagrams() {
    for (;;) {
      std::array<char, kMaxDatagram> data;
      alignas(cmsghdr) std::array<char, kControlSpace> control;
      iovec io{data.data(), data.size()};
      msghdr message{};
      message.msg_iov = &io;
      message.msg_iovlen = 1;
      message.msg_control = control.data();
      message.msg_controllen = control.size();
      const ssize_t n = ::recvmsg(own.get(), &message, MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_CLOEXEC);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // EAGAIN: all read
      }
      const bool whole = (message.msg_flags & MSG_TRUNC) == 0;
      if (FromProgram(message) && whole &&
          HoldsReadyLine({data.data(), static_cast<std::size_t>(n)})) {
        Announce();
      }
    }
  }

  // False once the pipe has nothing more to give: every writer has gone.
  bool ReadPipe() {
    std::array<char, 512> data;
    for (;;) {
      const ssize_t n = ::read(own.get(), data.data(), data.size());
      if (n > 0) {
        if (std::string_view(data.data(), static_cast<std::size_t>(n)).find('\n') !=
            std::string_view::npos) {
          Announce();
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return n < 0 && errno == EAGAIN;
    }
  }

  void Run(int cancel_fd) {
    std::array<pollfd, 2> fds{
        {{own.get(), POLLIN, 0}, {cancel_fd, POLLIN, 0}}
    };
    for (;;) {
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      if (kind == ReadyBy::notify) {
        DrainDatagrams();
      } else if (!ReadPipe()) {
        fds[0].fd = -1;  // closed by the program: wait for the end alone
      }
    }
  }
};

ReadinessChannel::ReadinessChannel(std::unique_ptr<State> state) : state_(std::move(state)) {}
ReadinessChannel::~ReadinessChannel() = default;

std::unique_ptr<ReadinessChannel> ReadinessChannel::Notify(NotifyAddress preferred,
                                                           uid_t program_user, std::string& error) {
  auto state = std::make_unique<State>();
  state->kind = ReadyBy::notify;
  state->program_user = program_user;
  const int on = 1;
  if (!state->relay.Open() ||
      !(state->own = UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0))) ||
      ::setsockopt(state->own.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    error = std::string("cannot make a notify socket: ") + std::strerror(errno);
    return nullptr;
  }

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socklen_t length = 0;
  if (preferred == NotifyAddress::path) {
    // A directory of our own keeps other users from the socket.
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") + "/moxpeer-XXXXXX";
    if (::mkdtemp(dir.data()) != nullptr) {
      const std::string path = dir + "/notify";
      if (path.size() < sizeof address.sun_path) {
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
        state->socket_path = path;
        state->environment_entry = "NOTIFY_SOCKET=" + path;
        state->private_path = true;
      }
      state->socket_dir = dir;
    }
  }
  if (length == 0) {
    const std::string name = AbstractName();
    address.sun_path[0] = '\0';
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    state->environment_entry = "NOTIFY_SOCKET=@" + name;
  }
  if (::bind(state->own.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    error = std::string("cannot bind the notify socket: ") + std::strerror(errno);
    return nullptr;
  }
  return std::unique_ptr<ReadinessChannel>(new ReadinessChannel(std::move(state)));
}

std::unique_ptr<ReadinessChannel> ReadinessChannel::Descriptor(int program_fd, std::string& error) {
  auto state = std::make_unique<State>();
  int ends[2];
  if (!state->relay.Open() || ::pipe2(ends, O_CLOEXEC) != 0) {
    error = std::string("cannot make a readiness pipe: ") + std::strerror(errno);
    return nullptr;
  }
  state->kind = ReadyBy::descriptor;
  state->own.Reset(ends[0]);
  state->program_end.Reset(ends[1]);
  state->program_fd = program_fd;
  ::fcntl(ends[0], F_SETFL, ::fcntl(ends[0], F_GETFL) | O_NONBLOCK);
  return std::unique_ptr<ReadinessChannel>(new ReadinessChannel(std::move(state)));
}

std::unique_ptr<ReadinessChannel> ReadinessChannel::For(const WorkPlan& work, std::string& error) {
  switch (work.ready) {
    case ReadyBy::started:
      return nullptr;
    case ReadyBy::notify:
      return Notify(NotifyAddress::path, ::getuid(), error);
    case ReadyBy::descriptor:
      return Descriptor(work.ready_fd, error);
    case ReadyBy::event:  // Windows'; a parameter file here refuses it
      error = "'ready = event' is not available on this system";
      return nullptr;
  }
  return nullptr;
}

const std::string& ReadinessChannel::environment_entry() const {
  return state_->environment_entry;
}

const std::string& ReadinessChannel::socket_path() const {
  return state_->socket_path;
}

const std::string& ReadinessChannel::socket_dir() const {
  return state_->socket_dir;
}

int ReadinessChannel::program_end() const {
  return state_->program_end.get();
}

int ReadinessChannel::program_fd() const {
  return state_->program_end ? state_->program_fd : -1;
}

void ReadinessChannel::Relay(pid_t program_group, std::function<void()> on_ready) {
  // With the peer's copy of the writing end gone, the pipe reports its end
  // once the program and whatever it handed the end to have closed it.
  state_->program_end.Reset();
  state_->program_group = program_group;
  state_->on_ready = std::move(on_ready);
  State* state = state_.get();
  state->relay.Start([state](int cancel_fd) { state->Run(cancel_fd); });
}

}  // namespace mox::moxpeer
