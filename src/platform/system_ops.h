// The single door from the control logic to the operating system.
//
// The controller and its peers share nothing but named kernel objects: a
// named mutex that a running peer holds, and named manual-reset events that
// carry the start and stop handshakes. Windows provides those objects itself;
// on Linux the platform layer provides them with the same lifetimes (an
// object lives while some process holds a handle to it).
//
// Each backend lives in its own file, chosen by the build:
//   system_ops_linux.cc   named objects in a private directory, posix_spawn
//                         (its parts in linux/, one concern each)
//   system_ops_win32.cc   the Win32 kernel and shell calls
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace mox {

/// An opaque handle to a named event. The default value is the null handle,
/// which every operation rejects at once.
struct EventHandle {
  std::uintptr_t value = 0;

  constexpr explicit operator bool() const { return value != 0; }
  friend constexpr bool operator==(EventHandle, EventHandle) = default;
};

enum class WaitResult {
  all_signalled,
  timed_out,
  failed,  // a null, unknown or repeated handle, or a count out of range
};

/// How the launched program's window is shown. The controller only ever
/// launches hidden; the value is kept so a recording can show it.
enum class ShowCommand { hide };

/// One launch through the shell, described as data. `parameters` and
/// `directory` are null when there is none: an absent parameter string is
/// not the same as an empty one. Paths use the backslash and are relative to
/// the current directory.
struct LaunchRequest {
  const char* verb = "open";
  const char* file = nullptr;
  const char* parameters = nullptr;
  const char* directory = nullptr;
  ShowCommand show = ShowCommand::hide;
};

/// Largest number of events one wait accepts.
inline constexpr std::size_t kMaxWaitEvents = 64;

/// Time-out value that never expires.
inline constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

/// What the last CreateOrOpenEvent found, for diagnostics only.
enum class EventOrigin {
  unknown,  // the backend does not tell, or the call failed
  created,
  opened,  // the event existed and keeps its state
};

/// How the status command fared with its file, for diagnostics only.
enum class StatusFileOutcome {
  written,
  not_a_regular_file,  // something else has the name; left alone
  open_failed,
  write_failed,
};

/// What a probe found, for a caller that must not mistake a failure for
/// a stopped peer.
enum class Presence { running, stopped, unknown };

/// What a look for a peer's published record found.
enum class RecordRead { found, absent, refused };

/// The operations the controller needs. Every handle obtained stays valid
/// until the process ends; the controller never closes one.
class SystemOps {
 public:
  virtual ~SystemOps() = default;

  /// True when a mutex of this name exists, that is when its peer runs.
  /// The mutex is never acquired or waited on. Any failure reads as absent.
  [[nodiscard]] virtual bool IsPeerRunning(const char* mutex_name) = 0;

  /// Opens the named event, or creates it when no process holds it. An
  /// existing event keeps its state; `initially_signalled` applies only to a
  /// new one. Returns the null handle on failure.
  [[nodiscard]] virtual EventHandle CreateOrOpenEvent(const char* name, bool manual_reset,
                                                      bool initially_signalled) = 0;

  /// Makes the event non-signalled. False on a null or unknown handle.
  [[nodiscard]] virtual bool ResetEvent(EventHandle event) = 0;

  /// Waits until the events are signalled (all of them at one instant when
  /// `wait_all`, else any), or until `timeout_ms` has passed. Fails at once
  /// on a null handle or an empty or oversized list.
  [[nodiscard]] virtual WaitResult WaitForEvents(std::span<const EventHandle> events, bool wait_all,
                                                 std::uint32_t timeout_ms) = 0;

  /// Starts a program detached with the given verb, file, parameters and
  /// directory. The caller keeps nothing of the new process. False when the
  /// launch could not even be attempted or was refused at once.
  [[nodiscard]] virtual bool Launch(const LaunchRequest& request) = 0;

  /// Called once before a command acts, with the argument's first character
  /// ('\0' for a program that takes no letter, such as moxstat). Where the platform ties an
  /// installation to an account, takes on that account when it may, and returns false when this
  /// caller may not act for the installation: the platform has then said so in one line on standard
  /// error, and the command does nothing more.
  [[nodiscard]] virtual bool ActForInstallation(char typed) {
    static_cast<void>(typed);
    return true;
  }

  // For the per-peer status command (moxstat). The control logic never
  // calls them.

  /// Like IsPeerRunning, but a failure to tell is unknown, with the reason
  /// in `why`, rather than stopped.
  [[nodiscard]] virtual Presence ProbePeer(const char* mutex_name, std::string& why) {
    static_cast<void>(why);
    return IsPeerRunning(mutex_name) ? Presence::running : Presence::stopped;
  }

  /// Reads the record a peer published beside its mutex (PeerObjects::
  /// PublishRecord) into `text`. Absent where there is none or this system
  /// keeps none; refused (with the reason in `text`) when the file breaks
  /// the rules for records (docs/objects.md: on Linux the object
  /// directory's, on Windows a plain file of the user's).
  [[nodiscard]] virtual RecordRead ReadRecord(const char* mutex_name, std::string& text) {
    static_cast<void>(mutex_name);
    static_cast<void>(text);
    return RecordRead::absent;
  }

  // Diagnostics. The control logic never reads them; a tracing wrapper does.

  /// Whether the last CreateOrOpenEvent on this object made the event or
  /// opened an existing one. A backend that does not keep track says unknown.
  [[nodiscard]] virtual EventOrigin LastEventOrigin() const { return EventOrigin::unknown; }

  /// What the last ResetEvent did besides the reset, in a few words for the
  /// trace ("its bell rung"); null when nothing. Windows rings a stop
  /// event's bell there (docs/objects.md).
  [[nodiscard]] virtual const char* LastResetNote() const { return nullptr; }

  /// Told what became of the status file; `error` is the errno value of the
  /// failing call, or 0. Does nothing unless overridden.
  virtual void NoteStatusFile(const char* file_name, StatusFileOutcome outcome, int error) {
    static_cast<void>(file_name);
    static_cast<void>(outcome);
    static_cast<void>(error);
  }
};

/// This platform's operations. The object lives until the process ends.
SystemOps& PlatformSystemOps();

}  // namespace mox
