// POSIX: localtime_r reads the time zone on its first call only, where
// localtime looks at /etc/localtime again on every call.
#include <time.h>

#include "moxstat/local_time.h"

namespace mox::moxstat {

bool LocalTimeOf(std::time_t seconds, std::tm& out) {
  return ::localtime_r(&seconds, &out) != nullptr;
}

}  // namespace mox::moxstat
