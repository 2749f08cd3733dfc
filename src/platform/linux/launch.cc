#include "platform/linux/launch.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/command_line.h"
#include "platform/linux/fd.h"

extern char** environ;

namespace mox::platform_linux {
namespace {

std::string WithSlashes(const char* path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Appends the components of `path` to `out`, dropping empty and "."
// components. ".." is kept: removing it by text would be wrong across
// symbolic links.
void AppendComponents(std::string& out, std::string_view path) {
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") {
      out += '/';
      out += part;
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
}

// `path` made absolute against `cwd`, without "." components; empty when
// `cwd` is needed but unknown. Symbolic links are not resolved, so the last
// component stays the name it was given.
std::string AbsolutePath(const std::string& cwd, std::string_view path) {
  std::string out;
  if (path.empty() || path.front() != '/') {
    if (cwd.empty()) return out;
    AppendComponents(out, cwd);
  }
  AppendComponents(out, path);
  if (out.empty()) out.push_back('/');
  return out;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

bool Exists(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// posix_spawn attributes and file actions, destroyed whatever happens.
class SpawnSetup {
 public:
  SpawnSetup() {
    attr_ok_ = ::posix_spawnattr_init(&attr_) == 0;
    actions_ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
  }
  ~SpawnSetup() {
    if (actions_ok_) ::posix_spawn_file_actions_destroy(&actions_);
    if (attr_ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // A new session (no controlling terminal, out of the caller's process
  // group), every signal at its default and none blocked, /dev/null on 0 to
  // 2, nothing else inherited, and the working directory. Returns 0 or the
  // error.
  int Prepare(const char* directory) {
    if (!attr_ok_ || !actions_ok_) return ENOMEM;
    sigset_t all;
    sigset_t none;
    ::sigfillset(&all);
    ::sigemptyset(&none);
    const short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    int rc = ::posix_spawnattr_setflags(&attr_, flags);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr_, &all);
    if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr_, &none);
    if (rc == 0) rc = ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = ::posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions_, 1, 2);
    if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    if (rc == 0 && directory != nullptr) {
      rc = ::posix_spawn_file_actions_addchdir_np(&actions_, directory);
    }
    return rc;
  }

  const posix_spawnattr_t* attr() const { return &attr_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
  bool attr_ok_ = false;
  bool actions_ok_ = false;
};

bool Fail(int error) {
  errno = error;
  return false;
}

}  // namespace

bool LaunchDetached(const LaunchRequest& request) {
  if (request.verb != nullptr && std::strcmp(request.verb, "open") != 0) return Fail(EINVAL);
  if (request.file == nullptr || *request.file == '\0') return Fail(ENOENT);
  const std::string file = WithSlashes(request.file);
  const bool has_directory = request.directory != nullptr && *request.directory != '\0';
  const std::string directory = has_directory ? WithSlashes(request.directory) : std::string();
  const std::string cwd = CurrentDirectory();  // empty if it has been removed

  // The child changes directory before exec, so the program is named by an
  // absolute path. A relative file is looked for in the launch directory
  // first, then in the current one. The path keeps the file's own name,
  // which becomes the program's argv[0].
  std::string program = AbsolutePath(cwd, file);
  if (file.front() != '/' && has_directory) {
    std::string in_directory = directory;
    in_directory += '/';
    in_directory += file;
    const std::string candidate = AbsolutePath(cwd, in_directory);
    // A file that is there but cannot be run is still the one meant,
    // unless the current directory holds one that can: the exec then
    // says why (Permission denied), not that nothing was found.
    if (IsExecutableFile(candidate) || (Exists(candidate) && !IsExecutableFile(program))) {
      program = candidate;
    }
  }
  if (program.empty()) return Fail(ENOENT);

  std::vector<std::string> args;
  args.push_back(program);
  if (request.parameters != nullptr) {
    for (std::string& arg : SplitCommandLine(request.parameters)) args.push_back(std::move(arg));
  }
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  SpawnSetup setup;
  if (const int rc = setup.Prepare(has_directory ? directory.c_str() : nullptr); rc != 0) {
    return Fail(rc);
  }
  // glibc reports a failed exec or chdir in the child as the result. The
  // child is not waited for: the caller keeps nothing of it. Should it end
  // before the caller does, it stays a zombie that holds no object.
  pid_t pid;
  const int rc =
      ::posix_spawn(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), environ);
  return rc == 0 || Fail(rc);
}

}  // namespace mox::platform_linux
