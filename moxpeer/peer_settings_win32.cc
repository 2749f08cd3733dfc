// The parameter file's rules on Windows: a program cannot announce its
// readiness, so only `ready = started` is accepted.
#include "moxpeer/peer_settings.h"

namespace mox::moxpeer {

SettingsRules SystemSettingsRules() {
  SettingsRules rules;
  rules.relays_readiness = false;  // as this system's ChildProcess does (kRelaysReadiness)
  return rules;
}

}  // namespace mox::moxpeer
