// moxpeer: the reference peer. Installed under a peer's executable name
// (KARN.EXE, MOXGRENOT.EXE, ...), it is that peer. Its only argument is the
// optional parameter file the controller passes. Under any name,
// `--version` alone prints the version, and `--check FILE [NAME]` checks a
// parameter file without running anything.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "moxpeer/peer.h"
#include "moxpeer/peer_log.h"
#include "moxpeer/process.h"
#include "moxpeer/ready_command.h"
#include "platform/peer_objects.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that none can take a stop signal's
  // default action.
  mox::moxpeer::StopSignals::Block();
  if (argc >= 2 && std::strncmp(argv[1], "--", 2) == 0) mox::moxpeer::UseCallersConsole();
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::fputs("moxpeer " MOXPEER_VERSION "\n", stdout);
    return std::fflush(stdout) == 0 ? mox::moxpeer::kExitDone : mox::moxpeer::kExitFailed;
  }
  if (argc == 2 && std::strcmp(argv[1], "--ready") == 0) return mox::moxpeer::SayReady(std::cerr);
  if (argc >= 2 && std::strcmp(argv[1], "--check") == 0) {
    if (argc < 3 || argc > 4) {
      std::fputs("usage: moxpeer --check FILE [NAME]\n", stderr);
      return mox::moxpeer::kExitBadSetup;
    }
    const int code = mox::moxpeer::CheckParameterFile(argv[2], argc == 4 ? argv[3] : nullptr,
                                                      std::cout, std::cerr);
    std::cout.flush();
    return code;
  }

  const std::string name = mox::moxpeer::OwnBaseName(argc > 0 ? argv[0] : nullptr);
  // Every line about the peer goes to standard error, the system's log
  // under the peer's token, and (added once the file names it) the output
  // file.
  const mox::PeerEntry* self = mox::FindPeerByExecutable(name);
  mox::moxpeer::LogFanOut log;
  log.Add(mox::moxpeer::StreamLog(stderr, self != nullptr ? name : std::string("moxpeer")));
  log.Add(mox::moxpeer::SystemLog(self != nullptr ? self->token : "moxpeer"));
  const std::optional<mox::moxpeer::PeerPlan> plan =
      mox::moxpeer::PlanPeer(name, argc > 1 ? argv[1] : nullptr, log);
  if (!plan) return mox::moxpeer::kExitBadSetup;

  const int code = mox::moxpeer::RunPeer(*plan, mox::PlatformPeerObjects(), log);
  // A helper thread may still be blocked inside the platform layer waiting
  // on the stop event; end without running static destructors under it.
  std::fflush(nullptr);
  std::_Exit(code);
}
