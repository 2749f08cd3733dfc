// The system's own words for a Win32 error code, shared by the controller's
// trace and the peer's log.
#pragma once

#include <string>
#include <string_view>

namespace mox {

/// The system's message for `code` in UTF-8, as "text (error N)": the message's
/// closing full stop and line end removed, "%1" (the system's place for the
/// object concerned, as in "%1 is not a valid Win32 application") filled
/// with `subject`, or with "the file" when there is none. "error N" alone
/// when the system has no text for the code.
[[nodiscard]] std::string SystemMessage(unsigned long code, std::string_view subject = {});

/// Why the platform's last SystemOps::Launch in this process failed, in the
/// system's words with the program's name filled in; empty after a launch
/// that succeeded.
[[nodiscard]] std::string LastLaunchFailure();

}  // namespace mox
