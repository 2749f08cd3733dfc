// On POSIX systems the backend leaves the reason for a failed launch in
// errno, as the system calls do.
#include <cerrno>
#include <cstring>
#include <string>

#include "cli/tracing_system_ops.h"

namespace mox {

std::string LaunchFailureReason() {
  const int error = errno;
  if (error == 0) return "no reason given";
  return std::strerror(error);
}

}  // namespace mox
