// `ready = event` on Windows: the program says it is ready by setting a
// named manual-reset event that the peer made for it, whose name it finds in
// its environment (MOXPEER_READY_EVENT).
#pragma once

#include <string>

#include "platform/windows_api.h"

namespace mox::moxpeer {

/// The variable that names the event in the program's environment.
inline constexpr const wchar_t* kReadyEventVariable = L"MOXPEER_READY_EVENT";

/// A ready event made for one program: not set, named
/// Local\moxpeer-ready-<TOKEN>-<peer pid>-<128 random bits in hex> (a name
/// that is taken is drawn again), opened by its name only by the peer's own
/// user (its DACL grants that user alone), and not inherited.
struct ReadyEvent {
  HANDLE handle = nullptr;
  std::wstring name;
};

/// Makes the event for the peer named `token`. False with the system's
/// reason in `error` when it cannot.
[[nodiscard]] bool MakeReadyEvent(const std::string& token, ReadyEvent& event, std::string& error);

/// The peer's environment for a program as a Unicode environment block:
/// an inherited MOXPEER_READY_EVENT removed (it would be some other peer's),
/// and `ready_event_name` in it when not empty.
[[nodiscard]] std::wstring ProgramEnvironment(const std::wstring& ready_event_name);

}  // namespace mox::moxpeer
