// What a peer runs as its work when its parameter file names a `command`:
// the program, how it says that it is ready, and where its output goes.
// Read from the parameter file (peer_settings.h) and carried out by the
// system's ChildProcess (process.h).
#pragma once

#include <string>

namespace mox::moxpeer {

/// When the program counts as started, so that the peer may set its start
/// event.
enum class ReadyBy {
  started,     // as soon as it runs
  notify,      // a datagram holding the line READY=1 on the socket named in NOTIFY_SOCKET
  descriptor,  // a newline written to the descriptor `WorkPlan::ready_fd`
  event,       // Windows: the named event given in MOXPEER_READY_EVENT is set
};

struct WorkPlan {
  std::string command;  // a program and its arguments; empty: no program
  ReadyBy ready = ReadyBy::started;
  int ready_fd = -1;   // with ReadyBy::descriptor: the program's descriptor number, 3 or more
  std::string output;  // file that receives standard output and error, appended; empty: none
};

}  // namespace mox::moxpeer
