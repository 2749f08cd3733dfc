// Windows: the C library's localtime, whose result is copied out, and
// std::filesystem for a file.
#include <filesystem>
#include <system_error>

#include "moxstat/system.h"

namespace mox::moxstat {

bool LocalTimeOf(std::time_t seconds, std::tm& out) {
  const std::tm* local = std::localtime(&seconds);
  if (local == nullptr) return false;
  out = *local;
  return true;
}

bool FileExists(const char* path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

}  // namespace mox::moxstat
