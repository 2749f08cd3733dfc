/*
 * Reads /etc/passwd and /etc/group whole and parses their text directly. Each file is split into
 * lines, skipping empty and '#' lines, and each line into colon-separated fields. ParseAccount
 * stops at the first well-formed entry for the uid. ParseGroups keeps the primary group first and
 * adds each group that lists the name, once. GroupsOf takes the account that LookUpAccount
 * returned.
 */
#include "platform/linux/account_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string_view>

#include "platform/linux/fd.h"

namespace mox::platform_linux {
namespace {

// A file that cannot be opened gives empty text, so the parsers then find nothing; a read
// interrupted by a signal is retried, and any other read error ends with the text read so far.
std::string ReadWhole(const char* path) {
  std::string text;
  UniqueFd fd(OpenAt(AT_FDCWD, path, O_RDONLY | O_CLOEXEC));
  if (!fd) return text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return text;
    }
  }
}

// The colon-separated fields of one line.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    const std::size_t colon = line.find(':');
    // "a::b" gives "a", "", "b"; a line with no colon gives one field, and a trailing colon gives
    // a trailing empty field.
    fields.push_back(line.substr(0, colon));
    if (colon == std::string_view::npos) return fields;
    line.remove_prefix(colon + 1);
  }
}

bool Number(std::string_view text, unsigned long& out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole field must be digits: "12x" stops early and fails, and an empty field fails too.
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

// Calls `each` with every line of `text` that is not empty or a comment.
template <typename Each>
void ForEachLine(std::string_view text, Each each) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // A last line without a newline is still visited; `each` returning false ends the walk.
    if (!line.empty() && line.front() != '#' && !each(line)) return;
  }
}

}  // namespace

AccountEntry ParseAccount(const std::string& passwd_text, uid_t uid) {
  AccountEntry account;
  ForEachLine(passwd_text, [&](std::string_view line) {
    const std::vector<std::string_view> f = Fields(line);
    unsigned long id = 0;
    unsigned long group = 0;
    // Fields are name:password:uid:gid:gecos:home:shell; a short or malformed line returns true,
    // so the search goes on.
    if (f.size() < 7 || f[0].empty() || !Number(f[2], id) || id != uid || !Number(f[3], group)) {
      return true;
    }
    // Returning false stops at this first match, so later entries for the same uid are ignored.
    account = {true, std::string(f[0]), static_cast<gid_t>(group), std::string(f[5])};
    return false;
  });
  return account;
}

std::vector<gid_t> ParseGroups(const std::string& group_text, const std::string& name,
                               gid_t primary) {
  std::vector<gid_t> groups{primary};
  ForEachLine(group_text, [&](std::string_view line) {
    const std::vector<std::string_view> f = Fields(line);
    unsigned long id = 0;
    if (f.size() < 4 || !Number(f[2], id)) return true;
    std::string_view members = f[3];
    while (!members.empty()) {
      const std::size_t comma = members.find(',');
      const std::string_view member = members.substr(0, comma);
      members = comma == std::string_view::npos ? std::string_view() : members.substr(comma + 1);
      if (member == name) {
        const auto gid = static_cast<gid_t>(id);
        // With primary 100 and a group 100 that lists the name, the result stays {100}.
        if (std::find(groups.begin(), groups.end(), gid) == groups.end()) groups.push_back(gid);
        break;
      }
    }
    return true;
  });
  return groups;
}

AccountEntry LookUpAccount(uid_t uid) {
  return ParseAccount(ReadWhole("/etc/passwd"), uid);
}

std::vector<gid_t> GroupsOf(const AccountEntry& account) {
  return ParseGroups(ReadWhole("/etc/group"), account.name, account.group);
}

}  // namespace mox::platform_linux
