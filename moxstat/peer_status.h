// moxstat's view of one peer: whether it runs, decided by its mutex alone,
// and what its record (status/peer_record.h) adds: its pid and since when,
// its program, its readiness, how the program last ended. Nothing here
// creates, starts or stops anything.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "peers/peer_table.h"
#include "platform/system_ops.h"
#include "status/peer_record.h"

namespace mox::moxstat {

/// Exit codes, as a service manager's "is-active" gives them.
inline constexpr int kExitAllRunning = 0;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNotRunning = 3;
inline constexpr int kExitCannotTell = 4;

struct PeerView {
  const PeerEntry* peer = nullptr;
  Presence presence = Presence::unknown;
  std::string why;                   // with unknown: why it cannot tell
  std::optional<PeerRecord> record;  // what the peer published, if anything
  std::string record_problem;        // a record that was refused or unreadable
  std::string messages;              // where its messages go
  std::string trouble;               // what in the installation keeps it from running
};

/// What the installation, seen from the current directory, says of a
/// peer: where its messages go, and what would keep it from running.
struct PeerFiles {
  std::string messages;
  std::string trouble;  // empty: nothing found
};

/// Looks at one peer through `ops`: its mutex, then its record; `files`
/// from PeerFilesOf.
[[nodiscard]] PeerView LookAt(SystemOps& ops, const PeerEntry& peer, PeerFiles files);

/// Where a peer's messages go: the system log, and the `output` of its
/// parameter file as the peer reads it (the peer's own reader), looked for
/// in its normal and then its local working directory (relative to the
/// current directory). The trouble: its executable missing from its normal
/// directory, or its parameter file refused by the peer's reader.
[[nodiscard]] PeerFiles PeerFilesOf(const PeerEntry& peer);

/// One line for a person, without its line end; `now_ms` is the wall
/// clock (ms since 1970) the ages are measured from.
[[nodiscard]] std::string StatusLine(const PeerView& view, std::int64_t now_ms);

/// One JSON document, one entry per view, with a final line end.
[[nodiscard]] std::string StatusJson(std::span<const PeerView> views);

/// 0 when every peer runs, 4 when one cannot be told, else 3.
[[nodiscard]] int ExitCodeFor(std::span<const PeerView> views);

/// The whole command: `args` as main receives them (program name first).
/// Writes the lines or the document to `out`, usage errors to `errors`.
[[nodiscard]] int RunStatus(std::span<const char* const> args, SystemOps& ops, std::string& out,
                            std::string& errors);

}  // namespace mox::moxstat
