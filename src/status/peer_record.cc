/*
 * Converts a PeerRecord to its published text and back. FormatPeerRecord writes the magic line,
 * then one key=value line per field. The ended fields go out only for an ended peer, and the
 * last_exit pair only when last_exit is non-empty. ParsePeerRecord splits the text into lines,
 * ignores unknown keys, and lets a repeated key overwrite the earlier one.
 */
#include "status/peer_record.h"

#include <charconv>

namespace mox {
namespace {

// Each CR or LF becomes a blank, so "a\r\nb" turns into "a  b" and cannot start a line of its own.
std::string OneLine(std::string_view value) {
  std::string line(value);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return line;
}

void Put(std::string& text, std::string_view key, std::string_view value) {
  text += key;
  text += '=';
  text += OneLine(value);
  text += '\n';
}

void Put(std::string& text, std::string_view key, std::int64_t value) {
  Put(text, key, std::to_string(value));
}

// True only when all of the value is a number: "12x" gives false, though from_chars may already
// have stored 12 in out.
bool Number(std::string_view value, std::int64_t& out) {
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
  return ec == std::errc{} && end == value.data() + value.size();
}

}  // namespace

std::string FormatPeerRecord(const PeerRecord& r) {
  std::string text(kRecordMagic);
  text += '\n';
  Put(text, "pid", r.pid);
  Put(text, "started", r.started_ms);
  Put(text, "state", r.ended ? "ended" : "running");
  if (r.ended) {
    Put(text, "ended", r.ended_ms);
    Put(text, "end", r.end);
  }
  Put(text, "program_pid", r.program_pid);
  Put(text, "command", r.command);
  Put(text, "readiness", r.readiness);
  Put(text, "ready_by", r.ready_by);
  Put(text, "readiness_since", r.readiness_ms);
  if (!r.last_exit.empty()) {
    Put(text, "last_exit", r.last_exit);
    Put(text, "last_exit_at", r.last_exit_ms);
  }
  return text;
}

std::optional<PeerRecord> ParsePeerRecord(std::string_view text) {
  if (!text.starts_with(kRecordMagic)) return std::nullopt;
  text.remove_prefix(kRecordMagic.size());
  // The magic must end its own line, so "MOXREC 10" is refused here.
  if (!text.starts_with('\n')) return std::nullopt;
  PeerRecord r;
  bool has_pid = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // A last line without a newline takes the rest of the text, which ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    const std::size_t equals = line.find('=');
    // Only the first '=' splits, so a value may hold more of them.
    if (equals == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, equals);
    const std::string_view value = line.substr(equals + 1);
    if (key == "pid") {
      // "pid=0" or "pid=-3" leaves has_pid false, unless a later pid line is valid.
      has_pid = Number(value, r.pid) && r.pid > 0;
    } else if (key == "started") {
      (void)Number(value, r.started_ms);
    } else if (key == "state") {
      // Any state other than "ended" counts as running.
      r.ended = value == "ended";
    } else if (key == "ended") {
      (void)Number(value, r.ended_ms);
    } else if (key == "end") {
      r.end = value;
    } else if (key == "program_pid") {
      (void)Number(value, r.program_pid);
    } else if (key == "command") {
      r.command = value;
    } else if (key == "readiness") {
      r.readiness = value;
    } else if (key == "ready_by") {
      r.ready_by = value;
    } else if (key == "readiness_since") {
      (void)Number(value, r.readiness_ms);
    } else if (key == "last_exit") {
      r.last_exit = value;
    } else if (key == "last_exit_at") {
      (void)Number(value, r.last_exit_ms);
    }
  }
  if (!has_pid) return std::nullopt;
  return r;
}

}  // namespace mox
