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

#include "moxpeer/peer_settings.h"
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

/// The parameter files of one status, each read once however many peers
/// share it (PORVIN.INI is three peers'), with this system's rules asked
/// for once.
class ParameterFiles {
 public:
  ParameterFiles();

  /// The text of the file at `path`, read on the first call; null when it
  /// cannot be read.
  [[nodiscard]] const std::string* Text(const std::string& path);

  [[nodiscard]] const moxpeer::SettingsRules& rules() const { return rules_; }

 private:
  struct File {
    std::string path;
    bool readable = false;
    std::string text;
  };
  moxpeer::SettingsRules rules_;
  std::vector<File> files_;
};

/// Looks at one peer through `ops`: its mutex, then its record, then its
/// files (PeerFilesOf).
[[nodiscard]] PeerView LookAt(SystemOps& ops, const PeerEntry& peer, ParameterFiles& files);

/// Where a peer's messages go: the system log, and the `output` of its
/// parameter file as the peer reads it (the peer's own reader), looked for
/// in its normal and then its local working directory (relative to the
/// current directory). The trouble, looked for only when `stopped` (a
/// running peer's is never shown): its executable missing from its normal
/// directory, or its parameter file refused by the peer's reader.
[[nodiscard]] PeerFiles PeerFilesOf(const PeerEntry& peer, ParameterFiles& files, bool stopped);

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
