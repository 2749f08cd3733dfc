// The program search of CreateProcess for a command line without an
// application name, as far as a peer's program meets it: the name as given
// (".exe" added when it has no extension) relative to the working
// directory, then along PATH.
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "moxpeer/program_check.h"

namespace mox::moxpeer {
namespace {

bool IsFile(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesA(path.string().c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

ProgramFound FindProgramFrom(const std::string& program, const std::string& directory) {
  ProgramFound found;
  std::filesystem::path name(program);
  if (!name.has_extension()) name += ".exe";
  const std::filesystem::path here = std::filesystem::path(directory) / name;
  if (IsFile(here)) {
    found.path = here.string();
    return found;
  }
  if (program.find_first_of("\\/:") == std::string::npos) {
    const char* search = std::getenv("PATH");
    std::string_view dirs = search != nullptr ? search : "";
    while (!dirs.empty()) {
      const auto semicolon = dirs.find(';');
      const std::string_view dir = dirs.substr(0, semicolon);
      if (!dir.empty()) {
        const std::filesystem::path candidate = std::filesystem::path(directory) / dir / name;
        if (IsFile(candidate)) {
          found.path = candidate.string();
          return found;
        }
      }
      if (semicolon == std::string_view::npos) break;
      dirs.remove_prefix(semicolon + 1);
    }
  }
  found.problem = here.string() + ": no such file, nor one of that name along PATH";
  return found;
}

}  // namespace mox::moxpeer
