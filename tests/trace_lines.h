// Reading the lines of moxctrl's trace in tests.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace mox {

/// The text after a trace line's stamp "[   12 ms] ", or nothing when
/// `line` does not start with one.
inline std::optional<std::string> AfterStamp(const std::string& line) {
  if (line.empty() || line[0] != '[') return std::nullopt;
  std::size_t i = 1;
  while (i < line.size() && line[i] == ' ') ++i;
  const std::size_t digits = i;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  if (i == digits || line.compare(i, 5, " ms] ") != 0) return std::nullopt;
  return line.substr(i + 5);
}

}  // namespace mox
