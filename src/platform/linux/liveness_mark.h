// A running peer's mark that no cleaner can delete: an abstract Unix socket,
// named after the user, the object directory's path and the mutex's file,
// bound and listening while the peer holds its mutex. The kernel removes it
// with the last descriptor, so it never outlives its holder, and no file
// system operation touches it. A probe that finds no holder of the mutex's
// file asks it before saying "not running"; a new copy that would hold the
// mutex asks it before it runs. So a copy whose files were removed under it
// is still found until its heal has put them back.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/linux/fd.h"

namespace mox::platform_linux {

/// The abstract socket name (its leading NUL included) of the mutex whose
/// file is `file` in the object directory at `directory_path`, for `uid`.
std::string LivenessMarkName(uid_t uid, const std::string& directory_path, const char* file);

enum class MarkTaken {
  ours,      // this process bound it
  by_us,     // a process of this user holds it: a copy runs
  by_other,  // a process of another user holds it (squatted): not ours
  unusable,  // no socket to be had: go on without a mark
};

/// Binds the mark and listens on it; `fd` holds it on `ours`.
MarkTaken TakeLivenessMark(const std::string& name, uid_t uid, UniqueFd& fd);

/// True when a process of `uid` holds the mark. One socket, one connect and
/// one close; nothing is sent.
bool LivenessMarkHeld(const std::string& name, uid_t uid);

/// Accepts and closes the connections that probes left queued on a held
/// mark, so that later probes can still tell who holds it.
void DrainLivenessMark(int fd);

}  // namespace mox::platform_linux
