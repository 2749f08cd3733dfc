// Who may act for an installation, and root acting as its account.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/linux/installation.h"

namespace mox::platform_linux {

/// Before the controller acts in `installation`:
///  - outside any installation, nothing changes;
///  - as the installation's account, its object directory is put into
///    MOX_OBJECT_DIR (unless that is set already), so that every peer
///    launched from here meets it there whatever its own directory;
///  - as root for another account, the process becomes that account for
///    good (its groups, user, HOME, USER, LOGNAME), then as above;
///  - as anyone else, it writes one line on standard error naming the
///    account and the command to run instead (this program, with `typed`,
///    the argument's first character, when it is not '\0'), and returns false: the command must do
///    nothing.
/// Also false, with its line, when root cannot become the account or the
/// installation's MOX directory cannot be examined.
[[nodiscard]] bool ActForInstallation(const Installation& installation, char typed);

/// The name of the account `uid` in /etc/passwd, or "uid N" when it has none.
std::string AccountName(uid_t uid);

}  // namespace mox::platform_linux
