/*
 * Windows side of the command-line commands: attaching to the console of the process that ran the
 * peer when the peer has no standard handles, and setting the ready event whose name the
 * environment gives.
 */
#include "moxpeer/readiness_win32.h"
#include "moxpeer/ready_command.h"
#include "moxpeer/text_win32.h"
#include "platform/system_message_win32.h"

#include <cstdio>

namespace mox::moxpeer {
namespace {

// A handle counts only when it is neither null nor invalid and GetFileType recognises its type.
bool HasHandle(DWORD which) {
  const HANDLE h = ::GetStdHandle(which);
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetFileType(h) != FILE_TYPE_UNKNOWN;
}

}  // namespace

void UseCallersConsole() {
  if (HasHandle(STD_OUTPUT_HANDLE) || HasHandle(STD_ERROR_HANDLE)) return;
  if (!::AttachConsole(ATTACH_PARENT_PROCESS)) return;
  // The C runtime's streams were set up without handles; they are opened
  // anew on the console.
  (void)std::freopen("CONOUT$", "w", stdout);
  (void)std::freopen("CONOUT$", "w", stderr);
}

int SayReady(std::ostream& errors) {
  wchar_t name[512];
  const DWORD n = ::GetEnvironmentVariableW(kReadyEventVariable, name, 512);
  // 0 means the variable is absent; 512 or more is the size a longer name would need, so that name
  // cannot be read whole here.
  if (n == 0 || n >= 512) {
    errors << "moxpeer --ready: MOXPEER_READY_EVENT is not set; run this from a program that a "
              "peer started with ready = event\n";
    return 1;
  }
  // Opening with EVENT_MODIFY_STATE alone is enough for SetEvent.
  const HANDLE event = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, name);
  if (event == nullptr || !::SetEvent(event)) {
    errors << "moxpeer --ready: cannot set " << Utf8(name) << ": "
           << SystemMessage(::GetLastError()) << '\n';
    if (event != nullptr) ::CloseHandle(event);
    return 1;
  }
  ::CloseHandle(event);
  return 0;
}

}  // namespace mox::moxpeer
