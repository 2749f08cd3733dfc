// moxstat: the per-peer status. Run from the installation root, like
// `moxctrl C`; it probes and reads, and never creates, starts or stops a
// peer.
#include <cstdio>
#include <span>
#include <string>

#include "moxstat/peer_status.h"
#include "platform/system_ops.h"

int main(int argc, char** argv) {
  const std::span<const char* const> args(argv, argc < 0 ? 0 : static_cast<std::size_t>(argc));
  std::string out;
  std::string errors;
  const int code = mox::moxstat::RunStatus(args, mox::PlatformSystemOps(), out, errors);
  // Everything goes out in one write at the end, as moxctrl's: unbuffered,
  // stdout never asks the descriptor for a buffer size it would not use.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  // A status that did not reach its reader is one that cannot be told.
  const bool written = std::fwrite(out.data(), 1, out.size(), stdout) == out.size();
  std::fwrite(errors.data(), 1, errors.size(), stderr);
  return written && std::fflush(stdout) == 0 ? code : mox::moxstat::kExitCannotTell;
}
