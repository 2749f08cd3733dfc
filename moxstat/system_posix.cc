// POSIX: localtime_r reads the time zone on its first call only, where
// localtime looks at /etc/localtime again on every call; a file is looked
// for with one stat, without std::filesystem's path parsing.
#include <sys/stat.h>
#include <time.h>

#include "moxstat/system.h"

namespace mox::moxstat {

bool LocalTimeOf(std::time_t seconds, std::tm& out) {
  return ::localtime_r(&seconds, &out) != nullptr;
}

bool FileExists(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0;
}

}  // namespace mox::moxstat
