// The reference peer: one program that stands in for any of the nine peers
// of an installation and keeps the controller's contract through the named
// objects of the platform layer.
//
// The contract, in order:
//   1. Hold the running marker mutex (`mutex_name`), learning atomically
//      whether another process already held it. If one did, this is a
//      second copy: it lets go and ends at once, having set, reset or even
//      opened no event and run nothing, so the copy that runs keeps its
//      handshake to itself.
//   2. Open the stop event (`stop_event_name`), creating it signalled. If it
//      already is reset, a stop request came while the peer was starting:
//      let go of the mutex, acknowledge (step 5 without a program) and end,
//      having run nothing. A stop request between steps 1 and 2, made
//      while a status already sees the peer running, creates the event
//      reset and is answered the same way.
//   3. Start the program, if there is a `command`.
//   4. If the start event (`start_event_name`) exists, set it once the work
//      is ready and `start_delay_ms` has passed, unless `ack_start` is no.
//   5. Wait, without polling, until the stop event is reset (the stop
//      request) or a stop signal comes. After `stop_delay_ms`, stop the
//      program, release the mutex, and only then set the stop event as the
//      acknowledgement (unless `ack_stop` is no): a status taken right after
//      the acknowledgement must see the peer gone.
// The program counts as ready when it runs or when it says so (`ready`),
// and its end by itself ends the peer (mutex released, no acknowledgement),
// whether it was ready or not.
//
// Everything the peer says about itself goes to a PeerLog (peer_log.h).
#pragma once

#include <optional>
#include <ostream>
#include <string_view>

#include "moxpeer/peer_log.h"
#include "moxpeer/peer_settings.h"
#include "peers/peer_table.h"
#include "platform/peer_objects.h"

namespace mox::moxpeer {

/// Exit codes.
inline constexpr int kExitDone = 0;            // stopped on request, or its program ended
inline constexpr int kExitFailed = 1;          // the platform or the program failed while running
inline constexpr int kExitBadSetup = 2;        // not a peer's name, or a malformed parameter file
inline constexpr int kExitAlreadyRunning = 3;  // another copy of this peer holds its mutex

/// Who this peer is and how it behaves.
struct PeerPlan {
  const PeerEntry* self = nullptr;
  PeerSettings settings;
};

/// Finds the peer whose executable is `base_name` (without regard to case)
/// and reads its section of `parameter_file` (null or empty: none; a path
/// relative to the current directory). Once the file names an `output`
/// (even in a file refused for another line), adds that file to `log`.
/// Says to `log` why it refuses an unknown name or a malformed file (every
/// mistake, with file and line) and returns nothing then; no named object
/// is touched before this has succeeded. A missing file or a file without
/// the peer's section gives a stand-in with the defaults, and says so,
/// naming the file and the section.
[[nodiscard]] std::optional<PeerPlan> PlanPeer(std::string_view base_name,
                                               const char* parameter_file, LogFanOut& log);

/// Runs the peer until it is stopped (by its stop event or a stop signal,
/// see StopSignals) or its program ends, and returns the exit code. Says to
/// `log` what went other than asked: a failure, a second copy that ends,
/// the program's end by itself with its exit status or signal, a stop that
/// came before the program was ready. Must run on the main thread, which
/// its program's life is tied to. When it returns for another reason than
/// its stop event, a helper thread may still be waiting on the stop event
/// inside `objects`: the caller should end the process without tearing
/// `objects` down.
[[nodiscard]] int RunPeer(const PeerPlan& plan, PeerObjects& objects, PeerLog& log);

/// `moxpeer --check FILE [NAME]`: reads the parameter file as the peers
/// would, runs nothing and touches no named object. Without errors, writes
/// to `out` the effective settings of each peer's section in the file (of
/// NAME's alone when given: a token such as KARN or an executable such as
/// KARN.EXE) and returns 0; otherwise writes every error with file and line
/// to `errors` and returns kExitBadSetup.
[[nodiscard]] int CheckParameterFile(const char* path, const char* name, std::ostream& out,
                                     std::ostream& errors);

}  // namespace mox::moxpeer
