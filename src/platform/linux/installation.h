// Which installation a process belongs to, found from its working
// directory, and the object directory that installation's processes share.
#pragma once

#include <sys/types.h>

#include <string>

namespace mox::platform_linux {

/// An installation is its top MOX directory. It belongs to the account that
/// owns that directory, and its named objects live in the one directory
/// NamespacePath names, whoever asks.
struct Installation {
  enum class Kind {
    none,  // the working directory is not in an installation
    found,
    unreadable,  // it is, but its MOX directory cannot be examined
  };
  Kind kind = Kind::none;
  std::string root;  // the directory that holds MOX (absolute)
  uid_t owner = 0;
  dev_t device = 0;
  ino_t inode = 0;
  int error = 0;  // errno of the failed examination, for `unreadable`
};

/// The installation of the working directory, by the first rule that
/// applies:
///   1. the physical working directory ends in /MOX/GENERATOR/COMM,
///      /MOX/GENERATOR/MOX, /MOX/INFORMATOR/COMM or /MOX/INFORMATOR/MOX
///      (a peer's directory, or the controller in local mode), or in
///      /MOX/GENERATOR or /MOX/INFORMATOR (a side): that MOX;
///   2. the working directory holds a directory MOX (an installation root;
///      a symbolic link to one counts as the directory it leads to);
///   3. otherwise none.
/// Looked up once per process, at the first call.
const Installation& ThisInstallation();

/// The same rule, given the working directory's path (getcwd). The MOX
/// directory is examined relative to the working directory itself.
Installation FindInstallation(const std::string& cwd);

/// For a controller outside any installation: the one installation whose
/// directory under /tmp is in use (a process holds its shared flock) and
/// belongs to `caller`, root included. Its `root` is then that
/// directory's path, the installation's own being unknown. None when no
/// installation or several are in use; `in_use` says how many.
Installation FindInstallationInUse(uid_t caller, int* in_use);

/// "/tmp/moxctrl-<owner uid>.<device, hex>.<inode, decimal>", which
/// `stat -L -c /tmp/moxctrl-%u.%D.%i ROOT/MOX` prints.
std::string NamespacePath(const Installation& installation);

}  // namespace mox::platform_linux
