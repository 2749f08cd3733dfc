// What the trace needs of Windows. The backend leaves ShellExecuteA's own
// return value (32 or less on failure) as the thread's last error. Its
// values are not all Win32 error codes: 26 to 32 are the shell's own, so
// they get their own texts. The installation's paths are native here, and a
// peer keeps its own messages only in its `output` file.
#include <array>
#include <string>

#include "cli/tracing_system_ops.h"
#include "platform/windows_api.h"

#include <shellapi.h>  // needs <windows.h> first

namespace mox {
namespace {

struct ShellError {
  DWORD code;
  const char* text;
};

// clang-format off
constexpr std::array<ShellError, 13> kShellErrors{{
    {0,                      "out of memory or resources"},
    {SE_ERR_FNF,             "file not found"},
    {SE_ERR_PNF,             "path not found"},
    {SE_ERR_ACCESSDENIED,    "access denied"},
    {SE_ERR_OOM,             "out of memory"},
    {ERROR_BAD_FORMAT,       "not a valid program"},
    {SE_ERR_SHARE,           "sharing violation"},
    {SE_ERR_ASSOCINCOMPLETE, "file association incomplete"},
    {SE_ERR_DDETIMEOUT,      "DDE time-out"},
    {SE_ERR_DDEFAIL,         "DDE transaction failed"},
    {SE_ERR_DDEBUSY,         "DDE busy"},
    {SE_ERR_NOASSOC,         "no application associated"},
    {SE_ERR_DLLNOTFOUND,     "DLL not found"},
}};
// clang-format on

}  // namespace

std::string LaunchFailureReason() {
  const DWORD code = ::GetLastError();
  std::string text = "ShellExecute error " + std::to_string(code);
  for (const ShellError& e : kShellErrors) {
    if (e.code == code) return text + " (" + e.text + ")";
  }
  return text;
}

std::string ResolvedDirectory(const char*) {
  return {};
}

namespace {

bool IsAbsolute(const std::string& name) {
  return (!name.empty() && (name.front() == '\\' || name.front() == '/')) ||
         (name.size() > 1 && name[1] == ':');
}

}  // namespace

std::string PeerFilePath(const char* directory, const char* name) {
  const std::string file(name);
  if (directory == nullptr || *directory == '\0' || IsAbsolute(file)) return file;
  return std::string(directory) + "\\" + file;
}

std::string PeerFileShown(const char* directory, const char* name) {
  return PeerFilePath(directory, name);
}

std::string PeerSystemLog(const char*) {
  return {};
}

}  // namespace mox
