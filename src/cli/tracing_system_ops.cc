/*
 * Wraps another SystemOps: each call is passed through unchanged and then described in a line on
 * the sink, stamped with the milliseconds since the run began. TracingSystemOps remembers the
 * names of the events it saw created and where each peer was launched from. When a wait times out,
 * it can then name the events nobody set and, by probing each one's peer mutex, say whether that
 * peer runs and where its own messages go. RunTraced writes a heading with the version, arguments
 * and current directory, runs RunCommand through the wrapper, and ends with the exit code.
 */
#include "cli/tracing_system_ops.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "cli/command.h"
#include "mox/version.h"
#include "moxpeer/peer_settings.h"
#include "peers/ascii_case.h"

namespace mox {
namespace {

// A name as the trace shows it: quoted, so an empty string and a missing
// one ("none") stay apart.
std::string Quoted(const char* text) {
  // A null pointer gives the bare word none and anything else is quoted, so an empty name shows as
  // two quotes.
  if (text == nullptr) return "none";
  std::string out = "\"";
  out += text;
  out += '"';
  return out;
}

const char* SetOrNot(bool signalled) {
  return signalled ? "set" : "not set";
}

const char* OriginText(EventOrigin origin) {
  switch (origin) {
    case EventOrigin::created:
      return "created, did not exist";
    case EventOrigin::opened:
      return "opened, existed (its state is kept)";
    case EventOrigin::unknown:
      break;
  }
  // An origin the backend reported as neither created nor opened is shown as either.
  return "created or opened";
}

const char* WaitResultText(WaitResult result) {
  switch (result) {
    case WaitResult::all_signalled:
      return "all set";
    case WaitResult::timed_out:
      return "timed out";
    case WaitResult::failed:
      break;
  }
  return "failed at once (a null or bad handle)";
}

// Only space, tab, CR and LF count as blank.
std::string_view Trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// The peer whose start or stop event this is.
const PeerEntry* PeerOfEvent(std::string_view name) {
  // Exact, case-sensitive comparison against both the start and the stop event of every peer.
  for (const PeerEntry& p : kPeerTable) {
    if (name == p.start_event_name || name == p.stop_event_name) return &p;
  }
  return nullptr;
}

// The peer launched as `file`, a path in either separator style.
const PeerEntry* PeerOfFile(const char* file) {
  if (file == nullptr) return nullptr;
  std::string_view path(file);
  // Everything up to the last slash or backslash is dropped, so "a\b\X" and "a/b/X" both look up
  // "X".
  const auto separator = path.find_last_of("\\/");
  if (separator != std::string_view::npos) path.remove_prefix(separator + 1);
  return FindPeerByExecutable(path);
}

// The whole file, or nothing when it cannot be read. C stdio, as the
// command uses elsewhere.
std::optional<std::string> ReadWhole(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return std::nullopt;
  std::string text;
  char buffer[4096];
  // Reads 4096-byte chunks until fread returns 0; the text gathered up to that point is returned.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
  std::fclose(file);
  return text;
}

}  // namespace

std::string OutputInParameterFile(std::string_view text, std::string_view section) {
  // The peer's own reader, so the trace names the file the peer writes;
  // the rules of the system matter only to `ready`, not to `output`.
  return moxpeer::ParsePeerSettings(text, section, {}).settings.work.output;
}

TracingSystemOps::TracingSystemOps(SystemOps& inner, std::FILE* sink, Clock::time_point started)
    : inner_(inner), sink_(sink), started_(started) {}

void TracingSystemOps::Line(const std::string& text) {
  // The stamp is the time since started_, right-aligned in five columns: 42 ms gives "[   42 ms]
  // ", and longer runs widen it.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_).count();
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "[%5lld ms] ", static_cast<long long>(ms));
  // One write per line, so lines from one run never interleave mid-line.
  std::string line = stamp;
  line += text;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), sink_);
  // Flushed on every line, so each line is on the sink before the next call runs.
  std::fflush(sink_);
}

std::string TracingSystemOps::NameOf(EventHandle event) const {
  if (!event) return "null handle";
  // The latest name wins: a backend may hand out a value again.
  const auto it = std::find_if(names_.rbegin(), names_.rend(),
                               [event](const auto& entry) { return entry.first == event; });
  if (it != names_.rend()) return it->second;
  // A handle never seen created is shown by its value.
  return "handle " + std::to_string(event.value);
}

bool TracingSystemOps::IsPeerRunning(const char* mutex_name) {
  // The inner result is returned unchanged; the trace only adds its line.
  const bool running = inner_.IsPeerRunning(mutex_name);
  Line("mutex " + std::string(mutex_name) + ": " +
       (running ? "present, the peer runs" : "absent, the peer does not run"));
  return running;
}

EventHandle TracingSystemOps::CreateOrOpenEvent(const char* name, bool manual_reset,
                                                bool initially_signalled) {
  const EventHandle event = inner_.CreateOrOpenEvent(name, manual_reset, initially_signalled);
  std::string text = "event " + std::string(name) + " (" +
                     (manual_reset ? "manual reset" : "auto reset") + ", initially " +
                     SetOrNot(initially_signalled) + "): ";
  // Only non-null handles are named. The origin is asked of the inner ops right after the create,
  // before any other call is made.
  if (event) {
    names_.emplace_back(event, name);
    text += OriginText(inner_.LastEventOrigin());
  } else {
    text += "could not be created or opened (null handle)";
  }
  Line(text);
  return event;
}

bool TracingSystemOps::ResetEvent(EventHandle event) {
  const bool done = inner_.ResetEvent(event);
  // A note left by the backend, if any, is appended after the outcome.
  const char* note = inner_.LastResetNote();
  Line("reset " + NameOf(event) + ": " + (done ? "done, now not set" : "failed") +
       (note != nullptr ? std::string("; ") + note : std::string()));
  return done;
}

WaitResult TracingSystemOps::WaitForEvents(std::span<const EventHandle> events, bool wait_all,
                                           std::uint32_t timeout_ms) {
  std::string names;
  for (const EventHandle event : events) {
    if (!names.empty()) names += ", ";
    names += NameOf(event);
  }
  const std::string time_out =
      timeout_ms == kInfinite ? std::string("no time-out") : std::to_string(timeout_ms) + " ms";
  Line("wait for " + std::string(wait_all ? "all" : "any") + " of " +
       std::to_string(events.size()) + " events (" + names + "), time-out " + time_out);

  // The wait is timed on its own, so the line shows how long it blocked, apart from the stamp.
  const Clock::time_point begun = Clock::now();
  const WaitResult result = inner_.WaitForEvents(events, wait_all, timeout_ms);
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun).count();
  Line("wait: " + std::string(WaitResultText(result)) + " after " + std::to_string(took) + " ms");

  if (result == WaitResult::timed_out) {
    // Which ones nobody set: a zero time-out wait on each handle alone
    // reads its state and changes nothing, as the events are manual-reset.
    std::vector<std::string> unset;
    std::string listed;
    for (const EventHandle event : events) {
      // An event set since the time-out is skipped, so the list can end up empty.
      if (inner_.WaitForEvents({&event, 1}, true, 0) == WaitResult::all_signalled) continue;
      unset.push_back(NameOf(event));
      if (!listed.empty()) listed += ", ";
      listed += unset.back();
    }
    Line("never set: " + (listed.empty() ? std::string("none (all set since)") : listed));
    // The peer lines are written after the "never set" line, in the order of the events.
    for (const std::string& name : unset) AccountForPeerOf(name);
  }
  return result;
}

void TracingSystemOps::AccountForPeerOf(const std::string& name) {
  const PeerEntry* p = PeerOfEvent(name);
  // An event not found in the peer table gets no further line.
  if (p == nullptr) return;
  // A probe of the mutex, as a status does: the trace's only call of its
  // own, made only now that a wait has run out.
  const bool running = inner_.IsPeerRunning(p->mutex_name);
  Line("  " + name + " is " + p->token + "'s (mutex " + p->mutex_name + "): " +
       (running ? "running (its mutex is held) but did not answer"
                : "not running: it ended or never started") +
       "; its own messages: " + MessagesOf(*p));
}

std::string TracingSystemOps::MessagesOf(const PeerEntry& p) const {
  // The parameter file is read where the peer was launched from in this
  // run; after a stop, where a start in either mode would launch it.
  std::vector<LaunchedFrom> candidates;
  // launched_ is indexed by the peer's id, so every id in the table must lie within its size.
  const auto index = static_cast<std::size_t>(p.id);
  if (launched_[index]) {
    candidates.push_back(*launched_[index]);
  } else {
    // Without a launch in this run, both directories are tried, normal first, with the peer's own
    // parameter file name.
    for (const char* directory : {p.directory_normal, p.directory_local}) {
      LaunchedFrom from;
      if (directory != nullptr) from.directory = directory;
      if (p.parameters != nullptr) from.parameters = p.parameters;
      candidates.push_back(std::move(from));
    }
  }
  std::string output_file;
  for (const LaunchedFrom& from : candidates) {
    if (!from.parameters) continue;
    // The launch's parameters are trimmed and used as the file name; an empty one is skipped.
    const std::string parameter_file(Trimmed(*from.parameters));
    if (parameter_file.empty()) continue;
    const char* directory = from.directory ? from.directory->c_str() : nullptr;
    const std::optional<std::string> text =
        ReadWhole(PeerFilePath(directory, parameter_file.c_str()));
    // An unreadable file moves on to the next candidate. The first readable one decides, even when
    // it sets no output.
    if (!text) continue;
    const std::string output = OutputInParameterFile(*text, p.token);
    if (!output.empty()) output_file = PeerFileShown(directory, output.c_str());
    break;
  }
  const std::string system_log = PeerSystemLog(p.token);
  if (!system_log.empty() && !output_file.empty()) return system_log + " and " + output_file;
  if (!system_log.empty()) return system_log;
  if (!output_file.empty()) return output_file;
  return "not kept (its parameter file sets no output)";
}

bool TracingSystemOps::Launch(const LaunchRequest& request) {
  const bool started = inner_.Launch(request);
  // Read before anything else can overwrite it.
  const std::string reason = started ? std::string() : LaunchFailureReason();
  // The launch is recorded for its peer whether or not it started, replacing any earlier one, so
  // MessagesOf follows the latest launch.
  if (const PeerEntry* p = PeerOfFile(request.file)) {
    LaunchedFrom& from = launched_[static_cast<std::size_t>(p->id)].emplace();
    if (request.directory != nullptr) from.directory = request.directory;
    if (request.parameters != nullptr) from.parameters = request.parameters;
  }
  std::string directory = Quoted(request.directory);
  if (request.directory != nullptr) {
    // On POSIX the resolved path, or the absolute path with the reason it could not be resolved,
    // follows the quoted one; on Windows the result is empty and nothing is added.
    if (const std::string resolved = ResolvedDirectory(request.directory); !resolved.empty()) {
      directory += " (" + resolved + ")";
    }
  }
  Line("launch " + std::string(request.verb != nullptr ? request.verb : "(no verb)") + " file " +
       Quoted(request.file) + ", parameters " + Quoted(request.parameters) + ", directory " +
       directory + ", hidden: " + (started ? std::string("started") : "not started: " + reason));
  return started;
}

void TracingSystemOps::NoteStatusFile(const char* file_name, StatusFileOutcome outcome, int error) {
  // The inner ops are told first, and the trace line follows.
  inner_.NoteStatusFile(file_name, outcome, error);
  std::string text = "status file " + std::string(file_name) + ": ";
  switch (outcome) {
    case StatusFileOutcome::written:
      text += "written";
      break;
    case StatusFileOutcome::not_a_regular_file:
      text += "skipped, the name is taken by something other than a regular file";
      break;
    case StatusFileOutcome::open_failed:
      text += "skipped, it cannot be opened for writing";
      break;
    case StatusFileOutcome::write_failed:
      text += "not completely written";
      break;
  }
  // A nonzero error is added in strerror's words.
  if (error != 0) {
    text += ": ";
    text += std::strerror(error);
  }
  Line(text);
}

int RunTraced(std::span<const char* const> args, SystemOps& ops, std::string& out, std::FILE* sink,
              TracingSystemOps::Clock::time_point started) {
  TracingSystemOps traced(ops, sink, started);
  std::string head = "moxctrl " + std::string(kVersion) + ", arguments:";
  // Each argument after the program name is quoted; with none, the heading says none.
  for (std::size_t i = 1; i < args.size(); ++i) head += " " + Quoted(args[i]);
  if (args.size() < 2) head += " none";
  std::error_code error;
  // The error_code overload keeps a failing current_path from throwing; the directory is then
  // shown as unknown.
  const std::filesystem::path cwd = std::filesystem::current_path(error);
  head += ", current directory " + (error ? std::string("unknown") : cwd.string());
  traced.Line(head);

  // RunCommand sees the wrapper as its SystemOps, so every system call it makes is traced.
  const int code = RunCommand(args, traced, out);
  traced.Line("exit code " + std::to_string(code));
  return code;
}

}  // namespace mox
