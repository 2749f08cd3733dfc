#include "platform/linux/installation.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>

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

std::string CurrentDirectory() {
  std::string buffer(256, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(std::strlen(buffer.c_str()));
      return buffer;
    }
    if (errno != ERANGE) return {};
    buffer.resize(buffer.size() * 2);
  }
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

std::string NamespacePath(const Installation& installation) {
  char name[96];
  std::snprintf(name, sizeof name, "/tmp/moxctrl-%u.%llx.%llu",
                static_cast<unsigned>(installation.owner),
                static_cast<unsigned long long>(installation.device),
                static_cast<unsigned long long>(installation.inode));
  return name;
}

}  // namespace mox::platform_linux
