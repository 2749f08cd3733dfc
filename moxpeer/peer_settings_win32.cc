// The parameter file's rules on Windows: a program cannot announce its
// readiness, so only `ready = started` is accepted.
#include "moxpeer/peer_settings.h"
#include "moxpeer/process.h"

namespace mox::moxpeer {

SettingsRules SystemSettingsRules() {
  SettingsRules rules;
  rules.relays_readiness = kRelaysReadiness;
  return rules;
}

}  // namespace mox::moxpeer
