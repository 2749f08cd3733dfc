// Signalling a whole process tree on Linux: every process below a given
// one, found through /proc, wherever it moved in process groups and
// sessions. The keeper uses it for its program's tree; a peer uses it for
// its keeper's tree when the keeper no longer answers.
#pragma once

#include <sys/types.h>

namespace mox::moxpeer {

/// What one walk of a tree reached.
struct TreeSignalled {
  int children = 0;  // live children of the root that were signalled
  int all = 0;       // live processes signalled, the children included
};

/// Sends `sig` to every live process below `root`: the children of each of
/// its threads, theirs, and so on. Each is signalled as soon as it is seen
/// and before its own children are listed, so that with SIGKILL (which
/// cancels a fork under way) no child it makes can be missed. A process
/// that is stopped is also continued, so that it acts on `sig`. A child of
/// `root` is signalled by its pid, which is safe when the caller is `root`
/// or `root` cannot reap (the caller's child, stopped); a process further
/// down only while it is still the child of the process it was listed
/// under, checked through a pidfd where the kernel has them, so that a pid
/// taken over in between is not signalled. Zombies are not counted. Levels
/// deeper than 64 are left to a later walk, once the processes above them
/// are gone and they have moved up. With `ok` false /proc could not list
/// the root's children.
///
/// Allocates nothing and calls only async-signal-safe functions: the keeper
/// (the child of a threaded process) uses it.
[[nodiscard]] TreeSignalled SignalTree(pid_t root, int sig, bool& ok);

}  // namespace mox::moxpeer
