// `moxpeer --ready` is Windows'. A program here says it is ready by notify
// or a descriptor.
#include "moxpeer/ready_command.h"

namespace mox::moxpeer {

void UseCallersConsole() {}

int SayReady(std::ostream& errors) {
  errors << "moxpeer --ready: only for ready = event, which is Windows'; here a program says it "
            "is ready by ready = notify or ready = fd:N\n";
  return 1;
}

}  // namespace mox::moxpeer
