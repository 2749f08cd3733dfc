#include "platform/linux/installation.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/linux/fd.h"

namespace mox::platform_linux {
namespace {

// Where the MOX directory is from a working directory inside it: the tail
// of the path below MOX, and the way up to MOX.
struct Inside {
  std::size_t tail;  // 0: not inside
  const char* up;
};

Inside InsideMox(std::string_view cwd) {
  static constexpr std::array<std::string_view, 4> kProgramDirectories = {
      "/MOX/GENERATOR/COMM", "/MOX/GENERATOR/MOX", "/MOX/INFORMATOR/COMM", "/MOX/INFORMATOR/MOX"};
  static constexpr std::array<std::string_view, 2> kSides = {"/MOX/GENERATOR", "/MOX/INFORMATOR"};
  // A side holds a directory MOX of its own: without this, rule 2 would
  // take it for the installation's.
  for (const std::string_view tail : kProgramDirectories) {
    if (cwd.ends_with(tail)) return {tail.size() - 4, "../.."};  // keep "/MOX"
  }
  for (const std::string_view tail : kSides) {
    if (cwd.ends_with(tail)) return {tail.size() - 4, ".."};
  }
  return {0, nullptr};
}

}  // namespace

Installation FindInstallation(const std::string& cwd) {
  Installation found;
  if (cwd.empty() || cwd.front() != '/') return found;
  // The MOX directory is examined relative to the working directory, not by
  // the text of its path: the path may no longer lead there (a private
  // mount over a parent), the directory still does.
  const char* mox = "MOX";
  std::string root = cwd;
  if (const Inside inside = InsideMox(cwd); inside.tail != 0) {
    mox = inside.up;
    root = cwd.substr(0, cwd.size() - inside.tail - 4);
  }
  if (root.empty()) root = "/";
  struct stat st;
  if (::stat(mox, &st) != 0) {
    // Nothing there is no installation; something there that cannot be
    // looked at is one this process cannot tell the account of.
    if (errno == ENOENT || errno == ENOTDIR) return found;
    found.kind = Installation::Kind::unreadable;
    found.error = errno;
    found.root = root;
    return found;
  }
  if (!S_ISDIR(st.st_mode)) return found;
  found.kind = Installation::Kind::found;
  found.root = root;
  found.owner = st.st_uid;
  found.device = st.st_dev;
  found.inode = st.st_ino;
  return found;
}

const Installation& ThisInstallation() {
  static const Installation installation = FindInstallation(CurrentDirectory());
  return installation;
}

namespace {

// The owner, device and inode in an installation's directory name
// "moxctrl-<uid>.<dev hex>.<ino>"; false for any other name.
bool ParseNamespaceName(const char* name, Installation& out) {
  unsigned owner = 0;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  int end = 0;
  if (std::sscanf(name, "moxctrl-%u.%llx.%llu%n", &owner, &device, &inode, &end) != 3 ||
      name[end] != '\0') {
    return false;
  }
  out.owner = owner;
  out.device = static_cast<dev_t>(device);
  out.inode = static_cast<ino_t>(inode);
  return NamespacePath(out) == std::string("/tmp/") + name;  // one spelling only
}

// A directory is in use while a process holds its shared flock (every
// process that uses one does, for its whole life): an exclusive try fails.
bool InUse(int tmp, const char* name) {
  UniqueFd fd(OpenAt(tmp, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return false;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return false;  // released with fd
  return errno == EWOULDBLOCK;
}

}  // namespace

Installation FindInstallationInUse(uid_t caller, int* in_use) {
  Installation found;
  *in_use = 0;
  UniqueFd tmp(OpenAt(AT_FDCWD, "/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!tmp) return found;
  DIR* dir = ::fdopendir(::fcntl(tmp.get(), F_DUPFD_CLOEXEC, 0));
  if (dir == nullptr) return found;
  while (const dirent* entry = ::readdir(dir)) {
    Installation candidate;
    if (std::strncmp(entry->d_name, "moxctrl-", 8) != 0 ||
        !ParseNamespaceName(entry->d_name, candidate) || candidate.owner != caller ||
        !InUse(tmp.get(), entry->d_name)) {
      continue;
    }
    // Its owner must be the one its name says, or anyone could plant one.
    struct stat st;
    if (::fstatat(tmp.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        st.st_uid != candidate.owner) {
      continue;
    }
    if (++*in_use == 1) {
      found = candidate;
      found.kind = Installation::Kind::found;
      found.root = NamespacePath(candidate);
    }
  }
  ::closedir(dir);
  if (*in_use != 1) found = {};
  return found;
}

std::string NamespacePath(const Installation& installation) {
  char name[96];
  std::snprintf(name, sizeof name, "/tmp/moxctrl-%u.%llx.%llu",
                static_cast<unsigned>(installation.owner),
                static_cast<unsigned long long>(installation.device),
                static_cast<unsigned long long>(installation.inode));
  return name;
}

}  // namespace mox::platform_linux
