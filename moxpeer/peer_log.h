// What a peer says about itself: a refused parameter file, a second copy
// that ends, its program's end, a stand-in without a section, a stop that
// came before readiness. A peer launched by the controller has no console,
// so each line goes to several places at once: standard error, the system's
// log (syslog on Linux, facility daemon, identified by the peer's name, so
// `journalctl -t KARN` shows it) and the program's `output` file when the
// parameter file names one.
//
// The sinks that differ by system are in peer_log_posix.cc and
// peer_log_win32.cc.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mox::moxpeer {

/// How much a line matters, as syslog ranks it.
enum class Severity {
  error,    // the peer refuses to run, or fails
  warning,  // it runs, or ended, other than asked
  notice,   // worth knowing, nothing wrong
};

class PeerLog {
 public:
  virtual ~PeerLog() = default;
  /// One line about the peer, without a line end. Never blocks for long and
  /// never fails: a sink that cannot take the line drops it.
  virtual void Say(Severity severity, std::string_view message) = 0;
};

/// Hands each line to every log added, in the order added.
class LogFanOut final : public PeerLog {
 public:
  /// Null is ignored, so a sink this system lacks can be added as is.
  void Add(std::unique_ptr<PeerLog> log);
  void Say(Severity severity, std::string_view message) override;

 private:
  std::vector<std::unique_ptr<PeerLog>> logs_;
};

/// "PREFIX: message\n" on `stream` (standard error), as a console program
/// reports.
[[nodiscard]] std::unique_ptr<PeerLog> StreamLog(std::FILE* stream, std::string prefix);

/// Where syslog(3) sends its lines on Linux.
inline constexpr const char* kSystemLogSocket = "/dev/log";

/// The system's log, lines identified by `name` (the peer's token, "KARN"):
/// on Linux a datagram per line to the syslog socket at `socket_path`,
/// facility daemon, in the classic syslog format; a line the socket cannot
/// take at once (no syslog daemon, a full queue) is dropped. On Windows an
/// event per line in the Application event log, `name` its source. Null
/// when the system refuses the log.
[[nodiscard]] std::unique_ptr<PeerLog> SystemLog(std::string name,
                                                 std::string socket_path = kSystemLogSocket);

/// Appends "YYYY-MM-DD hh:mm:ss.mmm NAME: message\n" (local time) to the
/// file at `path` with one write, opened and closed for each line the way
/// the program's `output` is opened (created with mode 0640 where the
/// system has modes; through a symbolic link to a file that is not there
/// yet), so the lines land between the program's own and a rotation of the
/// file is followed.
[[nodiscard]] std::unique_ptr<PeerLog> FileLog(std::string path, std::string name);

/// "YYYY-MM-DD hh:mm:ss.mmm", local time, for FileLog.
[[nodiscard]] std::string LocalTimestamp();

/// "YYYY-MM-DD hh:mm:ss.mmm NAME: message", a FileLog line without its
/// line end, which each system writes its own way.
[[nodiscard]] std::string FileLogLine(std::string_view name, std::string_view message);

}  // namespace mox::moxpeer
