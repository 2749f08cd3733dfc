// The opt-in trace: with MOXCTRL_TRACE=1 in the environment, every step the
// command takes through SystemOps is written to standard error, one line per
// step, each prefixed with the milliseconds since the command started.
//
// The trace wraps the platform's SystemOps and passes every call on
// unchanged, so the control logic runs exactly as it does untraced; only the
// extra lines on standard error differ.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "peers/peer_table.h"
#include "platform/system_ops.h"

namespace mox {

inline constexpr const char* kTraceVariable = "MOXCTRL_TRACE";

/// True for the value "1" only; any other value, like none, means off.
[[nodiscard]] constexpr bool TraceRequested(const char* value) {
  return value != nullptr && value[0] == '1' && value[1] == '\0';
}

// What the trace asks of the platform it runs on (launch_error_posix.cc,
// launch_error_win32.cc).

/// Why the Launch just made failed, as the platform left it: the errno text
/// on POSIX systems, ShellExecute's error on Windows. Valid only right after
/// a Launch that returned false.
std::string LaunchFailureReason();

/// The launch directory as this system finds it, for a reader who does not
/// think in installation-relative Windows paths: on Linux the absolute path
/// with links resolved (or, when it is not there, the absolute path and
/// why); empty where the installation-relative path is the native one.
std::string ResolvedDirectory(const char* directory);

/// A file named relative to a peer's working directory (`directory`, null
/// for the current one): the path to open it by, and the path to show.
std::string PeerFilePath(const char* directory, const char* name);
std::string PeerFileShown(const char* directory, const char* name);

/// Where a peer writes its own messages on this system besides its
/// `output` file, for the peer named `token`; empty when nowhere.
std::string PeerSystemLog(const char* token);

/// The `output` key of section [`section`] in the INI text `text` (a peer's
/// parameter file) as the peer reads it; empty when not set.
std::string OutputInParameterFile(std::string_view text, std::string_view section);

/// A SystemOps that forwards every call to `inner` and writes one line per
/// call to `sink`. It remembers the names of the events it has seen, so a
/// wait names what it waits for and, after a time-out, which events were
/// never set. For each of those it then probes the peer's mutex (the only
/// calls the trace adds, made only after a time-out) and reads the peer's
/// parameter file, to say whether the peer runs and where its own messages
/// went.
class TracingSystemOps final : public SystemOps {
 public:
  using Clock = std::chrono::steady_clock;

  /// `started` is the origin of the timestamps; `sink` is written line by
  /// line and flushed after each.
  TracingSystemOps(SystemOps& inner, std::FILE* sink, Clock::time_point started);

  bool IsPeerRunning(const char* mutex_name) override;
  EventHandle CreateOrOpenEvent(const char* name, bool manual_reset,
                                bool initially_signalled) override;
  bool ResetEvent(EventHandle event) override;
  WaitResult WaitForEvents(std::span<const EventHandle> events, bool wait_all,
                           std::uint32_t timeout_ms) override;
  bool Launch(const LaunchRequest& request) override;
  bool ActForInstallation(char typed) override { return inner_.ActForInstallation(typed); }
  EventOrigin LastEventOrigin() const override { return inner_.LastEventOrigin(); }
  const char* LastResetNote() const override { return inner_.LastResetNote(); }
  void NoteStatusFile(const char* file_name, StatusFileOutcome outcome, int error) override;

  /// Writes one line of text, prefixed with the timestamp.
  void Line(const std::string& text);

 private:
  // Where a peer was launched from in this run: its directory and
  // parameter string, null when none.
  struct LaunchedFrom {
    std::optional<std::string> directory;
    std::optional<std::string> parameters;
  };

  std::string NameOf(EventHandle event) const;
  // One line on the peer whose start or stop event `name` is, if any.
  void AccountForPeerOf(const std::string& name);
  // Where the peer's own messages go: its system log and its output file.
  std::string MessagesOf(const PeerEntry& p) const;

  SystemOps& inner_;
  std::FILE* sink_;
  Clock::time_point started_;
  std::vector<std::pair<EventHandle, std::string>> names_;
  std::array<std::optional<LaunchedFrom>, kPeerCount> launched_;
};

/// Runs the command as RunCommand does, through a TracingSystemOps around
/// `ops` writing to `sink`, with a first line naming the version, the
/// arguments and the current directory, and a last one with the exit code.
int RunTraced(std::span<const char* const> args, SystemOps& ops, std::string& out, std::FILE* sink,
              TracingSystemOps::Clock::time_point started);

}  // namespace mox
