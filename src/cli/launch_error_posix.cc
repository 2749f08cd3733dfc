// What the trace needs of a POSIX system: why a launch failed (the backend
// leaves it in errno, as the system calls do), where a launch directory
// really is, and where a peer's own messages go.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "cli/tracing_system_ops.h"

namespace mox {
namespace {

// The installation's paths use the backslash; here the separator is '/'.
std::string WithSlashes(const char* path) {
  std::string out(path != nullptr ? path : "");
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::string Joined(const std::string& directory, const std::string& name) {
  if (directory.empty() || (!name.empty() && name.front() == '/')) return name;
  return directory.back() == '/' ? directory + name : directory + "/" + name;
}

// Made absolute against the current directory, without "." or empty
// components; ".." stays, as links may lie under it.
std::string Absolute(const std::string& path) {
  std::string whole = path;
  if (whole.empty() || whole.front() != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
    whole = Joined(cwd, path);
  }
  std::string out;
  std::size_t start = 0;
  while (start <= whole.size()) {
    const std::size_t slash = std::min(whole.find('/', start), whole.size());
    const std::string part = whole.substr(start, slash - start);
    if (!part.empty() && part != ".") out += "/" + part;
    start = slash + 1;
  }
  return out.empty() ? "/" : out;
}

}  // namespace

std::string LaunchFailureReason() {
  const int error = errno;
  if (error == 0) return "no reason given";
  return std::strerror(error);
}

std::string ResolvedDirectory(const char* directory) {
  const std::string path = WithSlashes(directory);
  if (path.empty()) return {};
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) != nullptr) return resolved;
  const int error = errno;
  return Absolute(path) + ": " + std::strerror(error);
}

std::string PeerFilePath(const char* directory, const char* name) {
  return Joined(WithSlashes(directory), WithSlashes(name));
}

std::string PeerFileShown(const char* directory, const char* name) {
  const std::string relative = WithSlashes(directory);
  char resolved[PATH_MAX];
  const std::string where =
      ::realpath(relative.empty() ? "." : relative.c_str(), resolved) != nullptr
          ? std::string(resolved)
          : Absolute(relative);
  return Joined(where, WithSlashes(name));
}

std::string PeerSystemLog(const char* token) {
  const std::string tag(token);
  return "syslog tag " + tag + " (journalctl -t " + tag + ")";
}

}  // namespace mox
