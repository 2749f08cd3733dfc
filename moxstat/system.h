// What moxstat asks of the system beyond the platform layer: the local
// time of a moment, and whether a file is there.
#pragma once

#include <ctime>

namespace mox::moxstat {

/// `seconds` since 1970 as local time in `out`; false when it cannot be
/// converted. Looks up the time zone once per process, where the system
/// lets it: a status converts up to two moments per peer.
[[nodiscard]] bool LocalTimeOf(std::time_t seconds, std::tm& out);

/// Whether something is at `path` (a link: at its end), as
/// std::filesystem::exists tells it; false when that cannot be told.
[[nodiscard]] bool FileExists(const char* path);

}  // namespace mox::moxstat
