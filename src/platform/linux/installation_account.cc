#include "platform/linux/installation_account.h"

#include <errno.h>
#include <grp.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/linux/account_files.h"
#include "platform/linux/fd.h"
#include "platform/linux/object_directory.h"

namespace mox::platform_linux {
namespace {

void SayLine(std::string line) {
  std::string out = Printable(program_invocation_short_name);
  out += ": ";
  out += line;
  out += '\n';
  static_cast<void>(WriteAll(STDERR_FILENO, out.data(), out.size()));
}

// The command that acts for the installation: this program with the
// letter typed (none for a program that takes none), through sudo with the
// account, without it for root's own installation.
std::string WayToAct(const std::string& account, uid_t owner, char typed) {
  // An account without a name is given to sudo by number.
  const std::string who = account.starts_with("uid ") ? "'#" + account.substr(4) + "'" : account;
  std::string way = owner == 0 ? "sudo " : "sudo -u " + who + " ";
  way += Printable(program_invocation_short_name);
  if (typed > ' ' && typed != 0x7F) {
    way += ' ';
    way += typed;
  }
  return way;
}

// Root becomes the installation's account for the rest of the process: the
// account's groups, then its group, then its user (real, effective and
// saved, so nothing launched from here can be root again). Its peers then
// run as the account, its files are the account's.
bool Become(uid_t uid, std::string& why) {
  const AccountEntry account = LookUpAccount(uid);
  if (!account.found) {
    why = "uid " + std::to_string(uid) + " has no entry in /etc/passwd";
    return false;
  }
  const std::vector<gid_t> groups = GroupsOf(account);
  if (::setgroups(groups.size(), groups.data()) != 0 ||
      ::setresgid(account.group, account.group, account.group) != 0 ||
      ::setresuid(uid, uid, uid) != 0) {
    why = std::string("cannot become ") + account.name + " (" + std::strerror(errno) + ")";
    return false;
  }
  ::setenv("HOME", account.home.c_str(), 1);
  ::setenv("USER", account.name.c_str(), 1);
  ::setenv("LOGNAME", account.name.c_str(), 1);
  return true;
}

}  // namespace

std::string AccountName(uid_t uid) {
  const AccountEntry account = LookUpAccount(uid);
  return account.found ? account.name : "uid " + std::to_string(uid);
}

bool ActForInstallation(const Installation& here, char typed) {
  Installation installation = here;
  const char* given = std::getenv("MOX_OBJECT_DIR");
  const bool explicit_directory = given != nullptr && *given != '\0';
  if (installation.kind == Installation::Kind::none) {
    // Outside any installation: the caller's one installation in use, as
    // from its root (a status asked from a home directory must not say
    // "stopped" for peers that run); else the caller's own directory.
    if (explicit_directory) return true;
    int in_use = 0;
    installation = FindInstallationInUse(::geteuid(), &in_use);
    if (in_use > 1) {
      SayLine(std::to_string(in_use) + " installations are in use here, and " +
              "this directory is in none of them; nothing was done: run moxctrl from the root " +
              "of the one you mean");
      return false;
    }
    if (installation.kind == Installation::Kind::none) return true;
  }
  const std::string root = Printable(installation.root);
  if (installation.kind == Installation::Kind::unreadable) {
    SayLine("cannot tell who runs the installation in " + root + ": its MOX directory " +
            "cannot be examined (" + std::strerror(installation.error) + "); nothing was done");
    return false;
  }
  const uid_t me = ::geteuid();
  if (me != installation.owner) {
    const std::string account = AccountName(installation.owner);
    if (me != 0) {
      SayLine("the installation in " + root + " is run by " + account + " (the owner of its MOX" +
              " directory); as " + AccountName(me) + " this command can neither see nor control" +
              " its peers, so it did nothing: run " + WayToAct(account, installation.owner, typed));
      return false;
    }
    std::string why;
    if (!Become(installation.owner, why)) {
      SayLine("the installation in " + root + " is run by " + account + ", and root cannot act " +
              "for it: " + why + "; nothing was done");
      return false;
    }
  }
  if (!explicit_directory) ::setenv("MOX_OBJECT_DIR", NamespacePath(installation).c_str(), 1);
  return true;
}

}  // namespace mox::platform_linux
