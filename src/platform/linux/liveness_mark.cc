#include "platform/linux/liveness_mark.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace mox::platform_linux {
namespace {

// Probes queue a connection each while the mutex's file is missing; a few
// suffice, past them a connect fails with EAGAIN, which still says "held".
constexpr int kBacklog = 4;

std::uint64_t Fnv1a(std::uint64_t hash, const char* bytes, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    hash ^= static_cast<unsigned char>(bytes[i]);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

socklen_t Address(const std::string& name, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name.data(), name.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
}

enum class Holder { none, user, other };

// Who holds the mark: connect, then the credentials the kernel took from
// the listener. A mark bound but not yet listening (its holder between the
// two calls) refuses the connection and counts as held by this user: only
// a copy that is starting does that.
// A status asks for every peer it does not find running: one socket serves
// every question that finds no mark (a refused connect leaves it as it
// was), so such a question costs one connect.
std::mutex ask_mu;
UniqueFd ask_fd;

Holder Ask(const std::string& name, uid_t uid) {
  std::unique_lock<std::mutex> lock(ask_mu);
  UniqueFd fd = std::move(ask_fd);
  if (!fd) fd.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Holder::none;
  sockaddr_un address;
  const socklen_t size = Address(name, address);
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), size);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // ECONNREFUSED: nobody has it bound, or its holder has not listened
    // yet; EAGAIN: its queue is full, so it is held.
    const int error = errno;
    if (error == ECONNREFUSED || error == ENOENT) ask_fd = std::move(fd);
    return error == EAGAIN ? Holder::user : Holder::none;
  }
  lock.unlock();
  ucred cred{};
  socklen_t cred_size = sizeof cred;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &cred_size) != 0) return Holder::user;
  return cred.uid == uid ? Holder::user : Holder::other;
}

}  // namespace

std::string LivenessMarkName(uid_t uid, const std::string& directory_path, const char* file) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  hash = Fnv1a(hash, directory_path.data(), directory_path.size());
  hash = Fnv1a(hash, "/", 1);
  hash = Fnv1a(hash, file, std::strlen(file));
  char name[64];
  const int n = std::snprintf(name, sizeof name, "%cmoxctrl/%u/%016llx", '\0',
                              static_cast<unsigned>(uid), static_cast<unsigned long long>(hash));
  return std::string(name, static_cast<std::size_t>(n));
}

MarkTaken TakeLivenessMark(const std::string& name, uid_t uid, UniqueFd& fd) {
  UniqueFd mark(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!mark) return MarkTaken::unusable;
  sockaddr_un address;
  const socklen_t size = Address(name, address);
  if (::bind(mark.get(), reinterpret_cast<const sockaddr*>(&address), size) != 0) {
    if (errno != EADDRINUSE) return MarkTaken::unusable;
    return Ask(name, uid) == Holder::other ? MarkTaken::by_other : MarkTaken::by_us;
  }
  if (::listen(mark.get(), kBacklog) != 0) return MarkTaken::unusable;
  fd = std::move(mark);
  return MarkTaken::ours;
}

bool LivenessMarkHeld(const std::string& name, uid_t uid) {
  return Ask(name, uid) == Holder::user;
}

void DrainLivenessMark(int fd) {
  if (fd < 0) return;
  for (;;) {
    const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn < 0) {
      if (errno == EINTR) continue;
      return;
    }
    ::close(conn);
  }
}

}  // namespace mox::platform_linux
