#include "moxpeer/peer_settings.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "peers/ascii_case.h"
#include "peers/peer_table.h"
#include "platform/command_line.h"

namespace mox::moxpeer {
namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// Without the blanks (spaces and tabs) around it. By hand: the library's
// find_first_not_of looks each character up in the set of blanks, and
// every line of a file goes through here.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// 0xFFFFFFFF is the platform's "wait forever"; a delay must stay below it.
bool ParseDelay(std::string_view value, std::uint32_t& out) {
  if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc{} || end != value.data() + value.size() || n >= 0xFFFFFFFFu) return false;
  out = static_cast<std::uint32_t>(n);
  return true;
}

bool ParseYesNo(std::string_view value, bool& out) {
  if (EqualsIgnoringAsciiCase(value, "yes")) {
    out = true;
    return true;
  }
  if (EqualsIgnoringAsciiCase(value, "no")) {
    out = false;
    return true;
  }
  return false;
}

// "started", "notify" or "fd:N"; empty when it is one of them, else why not.
std::string ParseReady(std::string_view value, const SettingsRules& rules, WorkPlan& work) {
  const std::string wrong =
      "'ready' needs started, notify or fd:N (N from 3), not '" + std::string(value) + "'";
  if (EqualsIgnoringAsciiCase(value, "started")) {
    work.ready = ReadyBy::started;
    return {};
  }
  if (EqualsIgnoringAsciiCase(value, "event")) {
    if (!rules.ready_event) {
      return "'ready = event' is not available on this system (it is Windows'; here started, "
             "notify or fd:N)";
    }
    work.ready = ReadyBy::event;
    return {};
  }
  if (EqualsIgnoringAsciiCase(value, "notify")) {
    work.ready = ReadyBy::notify;
  } else {
    constexpr std::string_view kFd = "fd:";
    if (value.size() <= kFd.size() || !EqualsIgnoringAsciiCase(value.substr(0, kFd.size()), kFd)) {
      return wrong;
    }
    const std::string_view digits = value.substr(kFd.size());
    if (digits.find_first_not_of("0123456789") != std::string_view::npos) return wrong;
    int n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // 0, 1 and 2 are the program's standard streams.
    if (ec != std::errc{} || end != digits.data() + digits.size() || n < 3 ||
        n > kMaxReadyDescriptor) {
      return wrong;
    }
    if (rules.relays_readiness && n >= rules.descriptor_limit) {
      return "'ready = " + std::string(value) + "': descriptor " + std::to_string(n) +
             " is out of range, a program here gets descriptors below " +
             std::to_string(rules.descriptor_limit) + " (the open-files limit)";
    }
    work.ready = ReadyBy::descriptor;
    work.ready_fd = n;
  }
  if (!rules.relays_readiness) {
    work.ready = ReadyBy::started;
    work.ready_fd = -1;
    return "'ready = " + std::string(value) + "' is not available on this system (only 'started'" +
           (rules.ready_event ? std::string(" and 'event' are)") : std::string(" is)"));
  }
  return {};
}

// In quotes, control characters written out (\r, \t, \x01), so that a
// stray CR or tab is seen where the text itself looks right.
std::string Quoted(std::string_view s) {
  std::string quoted;
  quoted.reserve(s.size() + 2);
  quoted += '\'';
  for (const char c : s) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\r') {
      quoted += "\\r";
    } else if (c == '\t') {
      quoted += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      static constexpr char kHex[] = "0123456789abcdef";
      quoted += "\\x";
      quoted += kHex[byte >> 4];
      quoted += kHex[byte & 15];
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

// Applies one key of the peer's own section. Empty on success, else why not.
std::string ApplyKey(std::string_view key, std::string_view value, const SettingsRules& rules,
                     PeerSettings& settings) {
  if (EqualsIgnoringAsciiCase(key, "start_delay_ms") ||
      EqualsIgnoringAsciiCase(key, "stop_delay_ms") || EqualsIgnoringAsciiCase(key, "settle_ms")) {
    std::uint32_t& field = EqualsIgnoringAsciiCase(key, "start_delay_ms")  ? settings.start_delay_ms
                           : EqualsIgnoringAsciiCase(key, "stop_delay_ms") ? settings.stop_delay_ms
                                                                           : settings.settle_ms;
    if (!ParseDelay(value, field)) {
      return Quoted(key) + " needs a whole number of milliseconds, not " + Quoted(value);
    }
    return {};
  }
  if (EqualsIgnoringAsciiCase(key, "ack_start") || EqualsIgnoringAsciiCase(key, "ack_stop")) {
    bool& field =
        EqualsIgnoringAsciiCase(key, "ack_start") ? settings.ack_start : settings.ack_stop;
    if (!ParseYesNo(value, field)) return Quoted(key) + " needs yes or no, not " + Quoted(value);
    return {};
  }
  if (EqualsIgnoringAsciiCase(key, "command")) {
    // A peer with an empty command would acknowledge its start and run
    // nothing, and a status would report its service running.
    const std::vector<std::string> args = SplitCommandLine(value);
    if (args.empty()) return Quoted(key) + " needs a program to run";
    if (args.front().empty()) return Quoted(key) + " names no program: " + Quoted(value);
    settings.work.command = std::string(value);
    return {};
  }
  if (EqualsIgnoringAsciiCase(key, "ready")) return ParseReady(value, rules, settings.work);
  if (EqualsIgnoringAsciiCase(key, "output")) {
    if (value.empty()) return Quoted(key) + " needs a file name";
    settings.work.output = std::string(value);
    return {};
  }
  return "unknown key " + Quoted(key);
}

// A key as compared: without regard to case.
std::string FoldedKey(std::string_view key) {
  std::string folded(key);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

// Calls `on_line(number, line)` for each line of `text`, without its line
// end, after a byte order mark.
template <typename OnLine>
void ForEachLine(std::string_view text, OnLine on_line) {
  // A file saved by a Windows editor may start with a UTF-8 byte order mark.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  int number = 0;
  while (!text.empty()) {
    ++number;
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // A CR at the end is a blank: an editor may leave CR CR LF.
    while (line.ends_with('\r')) line.remove_suffix(1);
    on_line(number, line);
  }
}

// The edit distance between two names, without regard to ASCII case.
std::size_t Distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      const bool same = EqualsIgnoringAsciiCase(a.substr(i - 1, 1), b.substr(j - 1, 1));
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Why no peer reads section `name`, naming the peer it most likely meant;
// empty when a peer reads it.
std::string ForeignSection(std::string_view name) {
  // Sections are peers' as a rule: the distances to the peers' names are
  // reckoned only for a section that no peer reads.
  for (const PeerEntry& p : kPeerTable) {
    if (EqualsIgnoringAsciiCase(name, p.token)) return {};
  }
  const PeerEntry* nearest = nullptr;
  std::size_t best = 0;
  for (const PeerEntry& p : kPeerTable) {
    const std::size_t d = Distance(name, p.token);
    if (nearest == nullptr || d < best) {
      nearest = &p;
      best = d;
    }
  }
  return "no peer reads section [" + std::string(name) + "] (is it [" + nearest->token +
         "]?): a peer whose section is misspelt would run as a stand-in without its program";
}

bool IsUtf16(std::string_view text) {
  return text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF");
}

}  // namespace

ParsedSettings ParsePeerSettings(std::string_view text, std::string_view section,
                                 const SettingsRules& rules) {
  ParsedSettings result;
  auto fail = [&](int line, std::string message) {
    result.errors.push_back({line, std::move(message)});
  };
  const std::string in_section = " in [" + std::string(section) + "]";
  if (IsUtf16(text)) {
    fail(1, "the file is UTF-16 text; save it as ANSI or UTF-8");
    return result;
  }
  std::string decoded;
  if (rules.to_utf8 != nullptr) {
    decoded = rules.to_utf8(text);
    text = decoded;
  }

  // The line of each key already given in the section, by folded name: a
  // section has a handful of keys, looked through faster than a tree's.
  std::vector<std::pair<std::string, int>> given;
  int command_line = 0;  // where `command` was given, even if refused
  int ready_line = 0;    // a `ready` other than started
  int output_line = 0;   // an `output`
  int settle_line = 0;   // a `settle_ms`
  bool in_own = false;
  ForEachLine(text, [&](int number, std::string_view line) {
    line = Trim(line);
    if (line.empty() || line.front() == ';' || line.front() == '#') return;

    if (line.front() == '[') {
      if (line.back() != ']' || line.size() < 3) {
        fail(number, "malformed section header " + Quoted(line));
        in_own = false;
        return;
      }
      const std::string_view name = Trim(line.substr(1, line.size() - 2));
      in_own = EqualsIgnoringAsciiCase(name, section);
      if (in_own) result.section_found = true;
      if (std::string why = ForeignSection(name); !why.empty()) fail(number, std::move(why));
      return;
    }

    const auto equals = line.find('=');
    if (equals == std::string_view::npos) {
      fail(number, "expected key = value, got " + Quoted(line));
      return;
    }
    const std::string_view key = Trim(line.substr(0, equals));
    if (key.empty()) {
      fail(number, "missing key before '='");
      return;
    }
    if (!in_own) return;

    // A NUL would cut the value short where it is used as a C string.
    if (line.find('\0') != std::string_view::npos) {
      fail(number, key.find('\0') == std::string_view::npos
                       ? "a NUL byte in the value of " + Quoted(key) + in_section
                       : "a NUL byte in a key" + in_section);
      return;
    }
    std::string folded = FoldedKey(key);
    const auto first =
        std::find_if(given.begin(), given.end(), [&](const auto& g) { return g.first == folded; });
    if (first != given.end()) {
      fail(number, Quoted(key) + " given twice" + in_section + " (first at line " +
                       std::to_string(first->second) + ")");
      return;
    }
    given.emplace_back(std::move(folded), number);
    if (EqualsIgnoringAsciiCase(key, "command")) command_line = number;
    std::string why = ApplyKey(key, Trim(line.substr(equals + 1)), rules, result.settings);
    if (!why.empty()) {
      fail(number, std::move(why) + in_section);
      return;
    }
    if (EqualsIgnoringAsciiCase(key, "ready")) {
      ready_line = result.settings.work.ready == ReadyBy::started ? 0 : number;
    } else if (EqualsIgnoringAsciiCase(key, "output")) {
      output_line = number;
    } else if (EqualsIgnoringAsciiCase(key, "settle_ms")) {
      settle_line = number;
    }
  });
  // Readiness and output belong to a program; without one they would be
  // silently meaningless. (A refused command has been reported already.)
  if (command_line == 0) {
    if (ready_line != 0) fail(ready_line, "'ready' needs a 'command'" + in_section);
    if (output_line != 0) fail(output_line, "'output' needs a 'command'" + in_section);
    if (settle_line != 0) fail(settle_line, "'settle_ms' needs a 'command'" + in_section);
  } else if (settle_line != 0 && result.settings.work.ready != ReadyBy::started) {
    // A program that says it is ready has settled by saying so.
    fail(settle_line, "'settle_ms' is for 'ready = started' only" + in_section);
  }
  std::stable_sort(result.errors.begin(), result.errors.end(),
                   [](const SettingsError& a, const SettingsError& b) { return a.line < b.line; });
  result.command_line = command_line;
  return result;
}

bool ReadParameterFile(const char* path, std::string& text, std::string& error, bool& missing) {
  return ReadParameterFile(SystemSettingsRules(), path, text, error, missing);
}

bool ReadParameterFile(const SettingsRules& rules, const char* path, std::string& text,
                       std::string& error, bool& missing) {
  if (rules.read_file != nullptr) return rules.read_file(path, text, error, missing);
  missing = false;
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    missing = errno == ENOENT;
    error = std::string("cannot open: ") + std::strerror(errno);
    return false;
  }
  // Unbuffered, read straight into `text`: a stream buffer would cost an
  // allocation and a look at the file's block size. The room offered grows
  // from 1 KiB, about a parameter file's size. A short count is the end of
  // the file or an error, which ferror tells apart: asking once more would
  // only read the end again.
  std::setvbuf(file, nullptr, _IONBF, 0);
  std::size_t room = 1024;
  for (;;) {
    const std::size_t old = text.size();
    text.resize(old + room);
    const std::size_t n = std::fread(text.data() + old, 1, room, file);
    text.resize(old + n);
    if (n < room) break;
    if (room < 64 * 1024) room *= 2;
  }
  const bool failed = std::ferror(file) != 0;
  const int read_error = errno;
  std::fclose(file);
  if (failed) {
    error = std::string("cannot read: ") + std::strerror(read_error);
    return false;
  }
  return true;
}

ParsedSettings LoadPeerSettings(const char* path, std::string_view section) {
  std::string text;
  std::string error;
  bool missing = false;
  if (!ReadParameterFile(path, text, error, missing)) {
    ParsedSettings result;
    if (missing) {
      result.file_found = false;
    } else {
      result.errors.push_back({0, std::move(error)});
    }
    return result;
  }
  return ParsePeerSettings(text, section, SystemSettingsRules());
}

std::vector<SectionHeader> SectionsOf(std::string_view text) {
  std::vector<SectionHeader> sections;
  if (IsUtf16(text)) return sections;
  ForEachLine(text, [&](int number, std::string_view line) {
    line = Trim(line);
    if (line.size() < 3 || line.front() != '[' || line.back() != ']') return;
    const std::string_view name = Trim(line.substr(1, line.size() - 2));
    for (const SectionHeader& s : sections) {
      if (EqualsIgnoringAsciiCase(s.name, name)) return;
    }
    sections.push_back({std::string(name), number});
  });
  return sections;
}

std::string DescribeSettings(const PeerSettings& settings) {
  const WorkPlan& work = settings.work;
  std::string text;
  text += "start_delay_ms = " + std::to_string(settings.start_delay_ms) + "\n";
  text += std::string("ack_start = ") + (settings.ack_start ? "yes" : "no") + "\n";
  text += "stop_delay_ms = " + std::to_string(settings.stop_delay_ms) + "\n";
  text += std::string("ack_stop = ") + (settings.ack_stop ? "yes" : "no") + "\n";
  if (work.command.empty()) {
    text += "command = (none: a stand-in that runs no program)\n";
    return text;
  }
  text += "command = " + work.command + "\n";
  text += "  split into:";
  for (const std::string& arg : SplitCommandLine(work.command)) text += " " + Quoted(arg);
  text += "\n";
  switch (work.ready) {
    case ReadyBy::started:
      text += "ready = started\n";
      text += "settle_ms = " + std::to_string(settings.settle_ms) +
              (settings.settle_ms == 0 ? " (ready as soon as it runs)\n"
                                       : " (ready if it still runs then)\n");
      break;
    case ReadyBy::notify:
      text += "ready = notify\n";
      break;
    case ReadyBy::descriptor:
      text += "ready = fd:" + std::to_string(work.ready_fd) + "\n";
      break;
    case ReadyBy::event:
      text += "ready = event (the program finds the event's name in MOXPEER_READY_EVENT)\n";
      break;
  }
  text += "output = " + (work.output.empty() ? std::string("(none)") : work.output) + "\n";
  return text;
}

}  // namespace mox::moxpeer
