// The parameter file's rules on POSIX: readiness is relayed, and a program
// can be given descriptors below the open-files limit it inherits.
#include <sys/resource.h>

#include <algorithm>

#include "moxpeer/peer_settings.h"

namespace mox::moxpeer {

SettingsRules SystemSettingsRules() {
  SettingsRules rules;
  rules.relays_readiness = true;  // as this system's ChildProcess does (kRelaysReadiness)
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    rules.descriptor_limit = static_cast<int>(
        std::min<rlim_t>(limit.rlim_cur, static_cast<rlim_t>(kMaxReadyDescriptor) + 1));
  }
  return rules;
}

}  // namespace mox::moxpeer
