/*
 * Builds moxstat's report. RunStatus turns the arguments into a list of peers, which is the whole
 * of kPeerTable when none is named, and checks that the caller may act for the installation.
 * LookAt then probes each peer's mutex, reads its record when the probe gave an answer, and
 * gathers its files through PeerFilesOf, with one ParameterFiles cache shared by all peers. The
 * resulting PeerViews become either one line each from StatusLine or one JSON document from
 * StatusJson. ExitCodeFor folds the views into the exit status.
 */
#include "moxstat/peer_status.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cli/tracing_system_ops.h"
#include "mox/version.h"
#include "moxpeer/peer_settings.h"
#include "moxstat/system.h"
#include "peers/ascii_case.h"

namespace mox::moxstat {
namespace {

// Written to out for --help, and to errors after a one-line complaint when an argument is neither
// an option nor a peer.
constexpr const char* kUsage =
    "usage: moxstat [--json] [PEER...]\n"
    "  One line per peer (or the ones named: KARN, TOLV, MOXCOM, PELKAR, DUMERA,\n"
    "  TARVEX, QUILMO, SALVOR, FUDLIN, or their executables): running, stopped or\n"
    "  cannot tell, with what the peer published about itself.\n"
    "  Exit status: 0 every peer asked about runs, 3 one does not, 4 one cannot be\n"
    "  told, 2 a usage error.\n";

// `n` (0 to 99) in two digits at `at`.
void TwoDigits(char* at, int n) {
  // No range check is made, so callers pass only 0 to 99; a four-digit year is split into two
  // calls, so 2026 becomes 20 and 26.
  at[0] = static_cast<char>('0' + n / 10);
  at[1] = static_cast<char>('0' + n % 10);
}

// The lines are put together by appending to them: a status has up to
// nine of them, each with several numbers and times, and a temporary
// string for each piece would be most of the work of writing them.

void AppendNumber(std::string& out, std::int64_t n) {
  char digits[24];
  // 24 bytes hold any int64 with its sign, which is 20 characters at most; on a conversion error
  // end is replaced by digits, so nothing is appended.
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, ec == std::errc{} ? end : digits);
}

// Local time for a person: "2026-12-13 14:20:01". Put together by hand
// for a four-digit year, as strftime would, which costs as much again as
// the conversion.
void AppendLocalTime(std::string& out, std::int64_t ms) {
  std::tm local{};
  // The division truncates the milliseconds. A failed conversion leaves a single '?' in the line
  // rather than a gap.
  if (!LocalTimeOf(static_cast<std::time_t>(ms / 1000), local)) {
    out += '?';
    return;
  }
  const int year = local.tm_year + 1900;
  // A year outside four digits does not fit the fixed template below, so strftime formats it
  // instead.
  if (year < 1000 || year > 9999) {
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    out += text;
    return;
  }
  // The template fixes every offset: year at 0, month at 5, day at 8, hour at 11, minute at 14 and
  // second at 17. tm_mon counts from 0, hence the + 1 below.
  char text[] = "YYYY-MM-DD hh:mm:ss";
  TwoDigits(text, year / 100);
  TwoDigits(text + 2, year % 100);
  TwoDigits(text + 5, local.tm_mon + 1);
  TwoDigits(text + 8, local.tm_mday);
  TwoDigits(text + 11, local.tm_hour);
  TwoDigits(text + 14, local.tm_min);
  TwoDigits(text + 17, local.tm_sec);
  // sizeof text - 1 leaves out the terminating null of the template.
  out.append(text, sizeof text - 1);
}

// UTC for a script: "2026-12-13T14:20:01.123Z".
std::string UtcTime(std::int64_t ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  // gmtime returns a pointer to the library's static storage. A failed conversion gives an empty
  // string, which the JSON fields then carry.
  const std::tm* utc = std::gmtime(&seconds);
  if (utc == nullptr) return "";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", utc);
  char with_ms[48];
  // The remainder gives the milliseconds: 1234567 ms is second 1234 with ".567".
  std::snprintf(with_ms, sizeof with_ms, "%s.%03dZ", text, static_cast<int>(ms % 1000));
  return with_ms;
}

// "3 s", "5 min 3 s", "2 h 1 min", "4 d 2 h".
void AppendAge(std::string& out, std::int64_t from_ms, std::int64_t now_ms) {
  // A moment later than now_ms is clamped to an age of 0 s instead of a negative one.
  std::int64_t s = (now_ms - from_ms) / 1000;
  if (s < 0) s = 0;
  auto two = [&](std::int64_t big, const char* big_unit, std::int64_t small,
                 const char* small_unit) {
    AppendNumber(out, big);
    out += big_unit;
    AppendNumber(out, small);
    out += small_unit;
  };
  // At most two units are shown, the larger first. For example, 3725 s is 3725 / 3600 = 1 h and
  // 3725 / 60 % 60 = 2 min, giving "1 h 2 min"; the seconds are dropped once hours appear.
  if (s < 60) {
    AppendNumber(out, s);
    out += " s";
  } else if (s < 3600) {
    two(s / 60, " min ", s % 60, " s");
  } else if (s < 86400) {
    two(s / 3600, " h ", s / 60 % 60, " min");
  } else {
    two(s / 86400, " d ", s / 3600 % 24, " h");
  }
}

// The absolute local time comes first, then the age in parentheses, as in "... (5 min 3 s ago)".
void AppendWhen(std::string& out, std::int64_t ms, std::int64_t now_ms) {
  AppendLocalTime(out, ms);
  out += " (";
  AppendAge(out, ms, now_ms);
  out += " ago)";
}

// What the record says of the program and its readiness, as a part.
void AppendProgramPart(std::string& line, const PeerRecord& r, std::int64_t now_ms) {
  // Unlike AppendLastExitPart, this always adds a part. An empty command gives a fixed text and
  // nothing about pid or readiness.
  line += "; ";
  if (r.command.empty()) {
    line += "no program (a stand-in)";
    return;
  }
  line += "program";
  // A pid of 0 or less is left out, so the part reads just "program 'command'".
  if (r.program_pid > 0) {
    line += " pid ";
    AppendNumber(line, r.program_pid);
  }
  line += " '";
  line += r.command;
  line += '\'';
  // Only the readiness values "ready" and "waiting" add text; any other value adds nothing.
  // "ready" shows no age, while "waiting" shows its age and the record's ready_by.
  if (r.readiness == "ready") {
    line += ", ready since ";
    AppendLocalTime(line, r.readiness_ms);
  } else if (r.readiness == "waiting") {
    line += ", waiting since ";
    AppendWhen(line, r.readiness_ms, now_ms);
    line += " to be ready (ready = ";
    line += r.ready_by;
    line += ')';
  }
}

// How the program last ended, as a part; nothing when the record says not.
void AppendLastExitPart(std::string& line, const PeerRecord& r) {
  // An empty last_exit writes nothing at all, not even the separator.
  if (r.last_exit.empty()) return;
  line += "; its program ";
  line += r.last_exit;
  line += " at ";
  AppendLocalTime(line, r.last_exit_ms);
}

void Append(std::string& line, const std::string& part) {
  // The separator is written only with a part, so an empty trouble leaves the line as it was.
  if (part.empty()) return;
  line += "; ";
  line += part;
}

// A JSON string literal.
std::string Json(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// A value matched by no case falls through to "unknown", like Presence::unknown itself.
const char* StateWord(Presence p) {
  switch (p) {
    case Presence::running:
      return "running";
    case Presence::stopped:
      return "stopped";
    case Presence::unknown:
      break;
  }
  return "unknown";
}

// Tokens are compared regardless of ASCII case, so "karn" finds KARN; only when no token matches
// are the executable names tried.
const PeerEntry* FindPeer(std::string_view name) {
  for (const PeerEntry& p : kPeerTable) {
    if (EqualsIgnoringAsciiCase(name, p.token)) return &p;
  }
  return FindPeerByExecutable(name);
}

// The record of the run that holds the mutex now, as far as a record can
// tell: one marked ended is of an earlier run (or of one ending).
bool RecordIsCurrent(const PeerView& v) {
  // StatusLine and StatusJson use this test only for a running peer; a stopped peer's record is
  // shown whether or not it is marked ended.
  return v.record && !v.record->ended;
}

}  // namespace

// The system's settings rules are fetched once here and reused by every parse during this status.
ParameterFiles::ParameterFiles() : rules_(moxpeer::SystemSettingsRules()) {}

const std::string* ParameterFiles::Text(const std::string& path) {
  // Linear search over the files read so far. An unreadable file is remembered as well, so it is
  // not tried again and keeps returning null.
  for (const File& f : files_) {
    if (f.path == path) return f.readable ? &f.text : nullptr;
  }
  // emplace_back may move the stored Files, so a pointer returned earlier is to be used before the
  // next call with a new path.
  File& f = files_.emplace_back();
  f.path = path;
  std::string error;
  bool missing = false;
  // The read's error text and missing flag are dropped; only whether the file could be read is
  // kept.
  f.readable = moxpeer::ReadParameterFile(rules_, path.c_str(), f.text, error, missing);
  return f.readable ? &f.text : nullptr;
}

PeerView LookAt(SystemOps& ops, const PeerEntry& peer, ParameterFiles& files) {
  PeerView view;
  view.peer = &peer;
  view.presence = ops.ProbePeer(peer.mutex_name, view.why);
  // With an unknown presence no record is read, and the view keeps only the reason in why.
  if (view.presence != Presence::unknown) {
    std::string text;
    switch (ops.ReadRecord(peer.mutex_name, text)) {
      case RecordRead::found:
        view.record = ParsePeerRecord(text);
        // A record that does not parse becomes a problem, which StatusLine and StatusJson show
        // instead of detail.
        if (!view.record) view.record_problem = "its record is not in the expected format";
        break;
      case RecordRead::refused:
        // For a refused read, text holds ReadRecord's reason rather than a record.
        view.record_problem = "its record is refused: " + text;
        break;
      case RecordRead::absent:
        break;
    }
  }
  // The files are gathered for every presence, but trouble is looked for only when the peer is
  // stopped.
  PeerFiles found = PeerFilesOf(peer, files, view.presence == Presence::stopped);
  view.messages = std::move(found.messages);
  view.trouble = std::move(found.trouble);
  return view;
}

PeerFiles PeerFilesOf(const PeerEntry& peer, ParameterFiles& files, bool stopped) {
  PeerFiles found;
  if (stopped) {
    // Only the normal directory is checked for the executable.
    const std::string executable = PeerFilePath(peer.directory_normal, peer.file_normal);
    if (!FileExists(executable.c_str())) {
      found.trouble = "its program " + PeerFileShown(peer.directory_normal, peer.file_normal) +
                      " is not there (moxstat runs from the installation root, as moxctrl does)";
    }
  }
  std::string output;
  if (peer.parameters != nullptr) {
    bool first = true;
    // The normal directory is tried first, then the local one, and the break below stops at the
    // first readable file. first is cleared whenever a directory is skipped, so a parse error is
    // reported only when the file read was the normal directory's.
    for (const char* directory : {peer.directory_normal, peer.directory_local}) {
      const std::string* text = files.Text(PeerFilePath(directory, peer.parameters));
      if (text == nullptr) {
        first = false;
        continue;
      }
      const moxpeer::ParsedSettings parsed =
          moxpeer::ParsePeerSettings(*text, peer.token, files.rules());
      // An empty output leaves output empty, and the messages then name only the system log.
      if (!parsed.settings.work.output.empty()) {
        output = PeerFileShown(directory, parsed.settings.work.output.c_str());
      }
      // The file the peer reads when moxctrl starts it normally.
      if (stopped && first && !parsed.errors.empty() && found.trouble.empty()) {
        // Only the first error is quoted, with its line number. Three errors give "...:12: message
        // (and 2 more: moxpeer --check)". A missing executable, found earlier, keeps the trouble
        // to itself.
        const moxpeer::SettingsError& e = parsed.errors.front();
        found.trouble =
            "its parameter file is refused: " + PeerFileShown(directory, peer.parameters) + ":" +
            std::to_string(e.line) + ": " + e.message;
        if (parsed.errors.size() > 1) {
          found.trouble +=
              " (and " + std::to_string(parsed.errors.size() - 1) + " more: moxpeer --check)";
        }
      }
      break;
    }
  }
  // The system log and the output file are joined by " and ". The fixed text appears only when
  // both are empty.
  const std::string system_log = PeerSystemLog(peer.token);
  if (!system_log.empty() && !output.empty()) {
    found.messages = system_log + " and " + output;
  } else if (!system_log.empty()) {
    found.messages = system_log;
  } else if (!output.empty()) {
    found.messages = output;
  } else {
    found.messages = "not kept (its parameter file sets no output)";
  }
  return found;
}

std::string StatusLine(const PeerView& v, std::int64_t now_ms) {
  std::string line;
  line.reserve(256);
  line += v.peer->token;
  // The token is padded to seven characters so that the states line up: "KARN" becomes "KARN   "
  // before the space.
  line.resize(std::max<std::size_t>(line.size(), 7), ' ');
  line += ' ';
  switch (v.presence) {
    // An unknown presence returns at once, so no detail, trouble or messages follow the reason.
    case Presence::unknown:
      line += "cannot tell: ";
      line += v.why;
      return line;
    case Presence::running:
      line += "running";
      if (RecordIsCurrent(v)) {
        const PeerRecord& r = *v.record;
        line += ", pid ";
        AppendNumber(line, r.pid);
        line += " since ";
        AppendWhen(line, r.started_ms, now_ms);
        AppendProgramPart(line, r, now_ms);
        AppendLastExitPart(line, r);
      } else if (v.record) {
        // Its mutex is held, but its record is of a run that ended: a peer
        // that is ending, or one starting that has not written yet.
        line += ", no detail yet (its record is of a run that ended at ";
        AppendLocalTime(line, v.record->ended_ms);
        line += ": ";
        line += v.record->end;
        line += ')';
      } else {
        // With no record, the refusal or parse problem is shown if there is one, otherwise a fixed
        // text.
        line += ", no detail (";
        line += v.record_problem.empty() ? std::string_view("the peer publishes no record")
                                         : std::string_view(v.record_problem);
        line += ')';
      }
      break;
    case Presence::stopped:
      line += "stopped";
      // Any record is used here. A record not marked ended, for a peer that is stopped, is the
      // case reported just below.
      if (v.record) {
        const PeerRecord& r = *v.record;
        line += ", last run pid ";
        AppendNumber(line, r.pid);
        line += " from ";
        AppendLocalTime(line, r.started_ms);
        if (r.ended) {
          line += " to ";
          AppendWhen(line, r.ended_ms, now_ms);
          line += ": ";
          line += r.end;
        } else {
          line += ", ended without a word (killed, or it crashed)";
          if (!r.command.empty()) {
            line += "; program '";
            line += r.command;
            line += '\'';
          }
        }
        AppendLastExitPart(line, r);
      } else if (!v.record_problem.empty()) {
        line += ", no detail (";
        line += v.record_problem;
        line += ')';
      } else {
        line += ", no detail (no record: never started here, or it publishes none)";
      }
      break;
  }
  // Trouble is appended only for a stopped peer, matching PeerFilesOf, which looks for it only
  // then.
  if (v.presence == Presence::stopped) Append(line, v.trouble);
  line += "; messages: ";
  line += v.messages;
  return line;
}

std::string StatusJson(std::span<const PeerView> views) {
  std::string out = "{\"peers\":[";
  bool first = true;
  for (const PeerView& v : views) {
    // Each entry goes on its own line, with the comma written before every entry except the first.
    out += first ? "\n  {" : ",\n  {";
    first = false;
    out += "\"token\":" + Json(v.peer->token);
    out += ",\"state\":" + Json(StateWord(v.presence));
    if (v.presence == Presence::unknown) out += ",\"why\":" + Json(v.why);
    const bool current = RecordIsCurrent(v);
    // detail follows StatusLine: true for a stopped peer with any record, or for a running peer
    // with a current record.
    const bool detail = v.record && (v.presence == Presence::stopped || current);
    out += std::string(",\"detail\":") + (detail ? "true" : "false");
    if (detail) {
      const PeerRecord& r = *v.record;
      out += ",\"pid\":" + std::to_string(r.pid);
      out += ",\"since\":" + Json(UtcTime(r.started_ms));
      if (v.presence == Presence::stopped) {
        // ended is null when the record was never marked ended, and end then carries the same
        // fixed text as the line.
        out += ",\"ended\":" + (r.ended ? Json(UtcTime(r.ended_ms)) : std::string("null"));
        out += ",\"end\":" + Json(r.ended ? r.end : "ended without a word (killed, or it crashed)");
      }
      if (r.command.empty()) {
        out += ",\"program\":null";
      } else {
        out +=
            ",\"program\":{\"pid\":" +
            (current && r.program_pid > 0 ? std::to_string(r.program_pid) : std::string("null")) +
            ",\"command\":" + Json(r.command) + "}";
      }
      out += ",\"readiness\":" + Json(r.readiness);
      // readiness_since is written whatever the readiness is, unlike the line, which shows a time
      // only for ready and waiting.
      out += ",\"readiness_since\":" + Json(UtcTime(r.readiness_ms));
      if (r.last_exit.empty()) {
        out += ",\"last_exit\":null";
      } else {
        out += ",\"last_exit\":{\"status\":" + Json(r.last_exit) +
               ",\"at\":" + Json(UtcTime(r.last_exit_ms)) + "}";
      }
    }
    if (v.presence == Presence::stopped && !v.trouble.empty()) {
      out += ",\"trouble\":" + Json(v.trouble);
    }
    out += ",\"messages\":" + Json(v.messages);
    out += "}";
  }
  out += "\n]}\n";
  return out;
}

int ExitCodeFor(std::span<const PeerView> views) {
  int code = kExitAllRunning;
  for (const PeerView& v : views) {
    // Cannot tell outranks not running: the first unknown returns 4 at once, and otherwise any
    // stopped peer makes the result 3. An empty span gives 0.
    if (v.presence == Presence::unknown) return kExitCannotTell;
    if (v.presence == Presence::stopped) code = kExitNotRunning;
  }
  return code;
}

int RunStatus(std::span<const char* const> args, SystemOps& ops, std::string& out,
              std::string& errors) {
  bool json = false;
  std::vector<const PeerEntry*> asked;
  // Options and names may be mixed in any order. --help and --version return at once and ignore
  // what follows, and the first unrecognised argument ends the run with a usage error.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i] != nullptr ? args[i] : "";
    if (arg == "--json") {
      json = true;
    } else if (arg == "--help" || arg == "-h") {
      out += kUsage;
      return kExitAllRunning;
    } else if (arg == "--version") {
      out += std::string("moxstat ") + kVersion + "\n";
      return kExitAllRunning;
    } else if (const PeerEntry* p = FindPeer(arg); p != nullptr && !arg.starts_with('-')) {
      asked.push_back(p);
    } else {
      errors += "moxstat: '" + std::string(arg) + "' is not a peer's name nor an option\n";
      errors += kUsage;
      return kExitUsage;
    }
  }
  // Named peers keep the order given, duplicates included; with no names, the whole table is used
  // in its own order.
  if (asked.empty()) {
    for (const PeerEntry& p : kPeerTable) asked.push_back(&p);
  }
  // As for moxctrl: root looks as the installation's account, anyone else
  // who may not act for it has been told why in one line, and cannot tell.
  if (!ops.ActForInstallation('\0')) return kExitCannotTell;
  // One cache serves the whole run, so a parameter file shared by several peers is read and parsed
  // from disk once.
  ParameterFiles files;
  std::vector<PeerView> views;
  views.reserve(asked.size());
  for (const PeerEntry* p : asked) views.push_back(LookAt(ops, *p, files));
  if (json) {
    out += StatusJson(views);
  } else {
    // The clock is read once, so every age on the lines is measured from the same moment; the JSON
    // carries only absolute times and needs no clock.
    const std::int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
    out.reserve(out.size() + views.size() * 256);
    for (const PeerView& v : views) {
      out += StatusLine(v, now_ms);
      out += '\n';
    }
  }
  return ExitCodeFor(views);
}

}  // namespace mox::moxstat
