// The opt-in trace: with MOXCTRL_TRACE=1 in the environment, every step the
// command takes through SystemOps is written to standard error, one line per
// step, each prefixed with the milliseconds since the command started.
//
// The trace wraps the platform's SystemOps and passes every call on
// unchanged, so the control logic runs exactly as it does untraced; only the
// extra lines on standard error differ.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/system_ops.h"

namespace mox {

inline constexpr const char* kTraceVariable = "MOXCTRL_TRACE";

/// True for the value "1" only; any other value, like none, means off.
[[nodiscard]] constexpr bool TraceRequested(const char* value) {
  return value != nullptr && value[0] == '1' && value[1] == '\0';
}

/// Why the Launch just made failed, as the platform left it: the errno text
/// on POSIX systems, ShellExecute's error on Windows. Valid only right after
/// a Launch that returned false.
std::string LaunchFailureReason();

/// A SystemOps that forwards every call to `inner` and writes one line per
/// call to `sink`. It remembers the names of the events it has seen, so a
/// wait names what it waits for and, after a time-out, which events were
/// never set.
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
  EventOrigin LastEventOrigin() const override { return inner_.LastEventOrigin(); }
  void NoteStatusFile(const char* file_name, StatusFileOutcome outcome, int error) override;

  /// Writes one line of text, prefixed with the timestamp.
  void Line(const std::string& text);

 private:
  std::string NameOf(EventHandle event) const;

  SystemOps& inner_;
  std::FILE* sink_;
  Clock::time_point started_;
  std::vector<std::pair<EventHandle, std::string>> names_;
};

/// Runs the command as RunCommand does, through a TracingSystemOps around
/// `ops` writing to `sink`, with a first line naming the version, the
/// arguments and the current directory, and a last one with the exit code.
int RunTraced(std::span<const char* const> args, SystemOps& ops, std::string& out, std::FILE* sink,
              TracingSystemOps::Clock::time_point started);

}  // namespace mox
