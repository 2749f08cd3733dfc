// The program search of process_posix.cc (a name with a '/' as it is, else
// along PATH, an empty entry being the working directory), from a working
// directory given rather than the current one.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "moxpeer/program_check.h"

namespace mox::moxpeer {
namespace {

std::string From(const std::string& directory, std::string_view path) {
  if (path.starts_with('/')) return std::string(path);
  return directory + "/" + std::string(path);
}

// Empty when `path` is a file this user may run, else why not.
std::string Runnable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "no such file";
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (::access(path.c_str(), X_OK) != 0) return "not executable (chmod +x?)";
  return {};
}

}  // namespace

ProgramFound FindProgramFrom(const std::string& program, const std::string& directory) {
  ProgramFound found;
  if (program.find('/') != std::string::npos) {
    const std::string path = From(directory, program);
    found.problem = Runnable(path);
    if (found.problem.empty()) {
      found.path = path;
    } else {
      found.problem = path + ": " + found.problem;
    }
    return found;
  }
  const char* search = std::getenv("PATH");
  std::string_view dirs = search != nullptr ? search : "/bin:/usr/bin";
  std::string not_executable;
  for (;;) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    const std::string path = From(directory, dir.empty() ? "." : dir) + "/" + program;
    const std::string why = Runnable(path);
    if (why.empty()) {
      found.path = path;
      return found;
    }
    if (not_executable.empty() && why != "no such file") not_executable = path + ": " + why;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  found.problem = !not_executable.empty()
                      ? not_executable
                      : "not found along PATH=" + std::string(search != nullptr ? search : "");
  return found;
}

}  // namespace mox::moxpeer
