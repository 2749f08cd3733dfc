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
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fwrite(errors.data(), 1, errors.size(), stderr);
  return std::fflush(stdout) == 0 ? code : mox::moxstat::kExitCannotTell;
}
