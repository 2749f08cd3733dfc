// Accounts and their groups, read from /etc/passwd and /etc/group.
//
// The programs are linked statically, and a static program cannot safely
// load the system's name-service modules (libnss_systemd crashes in one), so
// the two files are read directly: an account known only to a directory
// service is not found.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace mox::platform_linux {

struct AccountEntry {
  bool found = false;
  std::string name;
  gid_t group = 0;
  std::string home;
};

/// The first entry of `passwd_text` (the contents of /etc/passwd) for `uid`.
AccountEntry ParseAccount(const std::string& passwd_text, uid_t uid);

/// `primary` and every group of `group_text` (the contents of /etc/group)
/// that lists `name` as a member, each once.
std::vector<gid_t> ParseGroups(const std::string& group_text, const std::string& name,
                               gid_t primary);

/// The account `uid` from /etc/passwd.
AccountEntry LookUpAccount(uid_t uid);

/// The groups of the account from /etc/group, its primary group first.
std::vector<gid_t> GroupsOf(const AccountEntry& account);

}  // namespace mox::platform_linux
