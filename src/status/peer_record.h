// What a peer publishes about itself for the per-peer status (moxstat):
// who it is, since when, the program it runs, whether that program is
// ready, and how the last one ended. Whether the peer runs is decided by
// its mutex alone; the record only adds detail, and a peer that publishes
// none is still reported.
//
// The text, as docs/objects.md gives it for peers in other languages: a
// first line "MOXREC 1", then "key=value" lines in any order; a reader
// ignores keys it does not know, and values are one line each.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mox {

inline constexpr std::string_view kRecordMagic = "MOXREC 1";

struct PeerRecord {
  std::int64_t pid = 0;         // the peer's process
  std::int64_t started_ms = 0;  // when it took its mutex: ms since 1970 (UTC)
  bool ended = false;           // it has ended by itself or on request
  std::int64_t ended_ms = 0;
  std::string end;                // with `ended`: why, e.g. "stopped on request"
  std::int64_t program_pid = 0;   // 0: no program runs
  std::string command;            // the program's command line; empty: none
  std::string readiness;          // "ready", "waiting" or "none" (no program)
  std::string ready_by;           // "started", "started, settle 500 ms", "notify", "fd:N"
  std::int64_t readiness_ms = 0;  // since when `readiness` holds
  std::string last_exit;          // how its program last ended; empty: not yet
  std::int64_t last_exit_ms = 0;

  friend bool operator==(const PeerRecord&, const PeerRecord&) = default;
};

/// The record as published. A line end inside a value becomes a blank.
[[nodiscard]] std::string FormatPeerRecord(const PeerRecord& record);

/// Reads a record; nothing when the text does not start with the magic
/// line or carries no pid.
[[nodiscard]] std::optional<PeerRecord> ParsePeerRecord(std::string_view text);

}  // namespace mox
