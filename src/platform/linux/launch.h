// The hidden, detached "open" of a program: posix_spawn in a new session.
#pragma once

#include "platform/system_ops.h"

namespace mox::platform_linux {

/// Starts the program and keeps nothing of it. False, with errno set to the
/// reason, when the launch was refused or failed (a failed exec or chdir in
/// the child is reported by posix_spawn).
[[nodiscard]] bool LaunchDetached(const LaunchRequest& request);

}  // namespace mox::platform_linux
