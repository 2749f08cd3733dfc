// The parameter file's rules on Windows: a program announces its readiness
// by an event (`ready = event`), not by notify or a descriptor; and the file may be
// UTF-8 or in the ANSI code page (text_win32.h), read as UTF-8 either way.
#include "moxpeer/peer_settings.h"
#include "moxpeer/text_win32.h"
#include "platform/system_message_win32.h"
#include "platform/windows_api.h"

namespace mox::moxpeer {
namespace {

// With the system's words for a failure: a file that another program holds
// is "used by another process", not the C library's "Permission denied".
bool ReadFileAsWindowsSays(const char* path, std::string& text, std::string& error, bool& missing) {
  missing = false;
  const HANDLE file =
      ::CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
    error = "cannot open: " + SystemMessage(code, path);
    return false;
  }
  char buffer[4096];
  DWORD n = 0;
  BOOL ok = FALSE;
  while ((ok = ::ReadFile(file, buffer, sizeof buffer, &n, nullptr)) && n > 0) {
    text.append(buffer, n);
  }
  const DWORD code = ::GetLastError();
  ::CloseHandle(file);
  if (!ok) {
    error = "cannot read: " + SystemMessage(code, path);
    return false;
  }
  return true;
}

}  // namespace

SettingsRules SystemSettingsRules() {
  SettingsRules rules;
  rules.relays_readiness = false;  // as this system's ChildProcess does (kRelaysReadiness)
  rules.ready_event = true;
  rules.to_utf8 = &ParameterTextAsUtf8;
  rules.read_file = &ReadFileAsWindowsSays;
  return rules;
}

}  // namespace mox::moxpeer
