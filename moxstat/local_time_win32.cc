// Windows: the C library's localtime, whose result is copied out.
#include "moxstat/local_time.h"

namespace mox::moxstat {

bool LocalTimeOf(std::time_t seconds, std::tm& out) {
  const std::tm* local = std::localtime(&seconds);
  if (local == nullptr) return false;
  out = *local;
  return true;
}

}  // namespace mox::moxstat
