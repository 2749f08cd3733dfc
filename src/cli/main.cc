#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "cli/command.h"
#include "cli/tracing_system_ops.h"
#include "platform/system_ops.h"

// Output goes through C stdio rather than iostreams: constructing the
// standard streams sets up the locale machinery, which would be most of this
// command's start-up. stdout is in text mode, so on Windows a newline goes
// out as CR LF.
//
// The trace costs an untraced run one getenv and one branch; everything it
// needs is set up only when it is asked for.
int main(int argc, char** argv) {
  const std::span<const char* const> args(argv, argc < 0 ? 0 : static_cast<std::size_t>(argc));
  std::string out;
  int code;
  if (mox::TraceRequested(std::getenv(mox::kTraceVariable))) {
    // The origin of the trace's timestamps: as near to the start as main gets.
    const auto started = mox::TracingSystemOps::Clock::now();
    code = mox::RunTraced(args, mox::PlatformSystemOps(), out, stderr, started);
  } else {
    code = mox::RunCommand(args, mox::PlatformSystemOps(), out);
  }
  // Everything goes out in one write at the end; unbuffered, stdout never
  // asks the descriptor for a buffer size it would not use.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return code;
}
