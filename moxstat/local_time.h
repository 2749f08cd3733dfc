// The local time of a moment, as this system converts it.
#pragma once

#include <ctime>

namespace mox::moxstat {

/// `seconds` since 1970 as local time in `out`; false when it cannot be
/// converted. Looks up the time zone once per process, where the system
/// lets it: a status converts up to two moments per peer.
[[nodiscard]] bool LocalTimeOf(std::time_t seconds, std::tm& out);

}  // namespace mox::moxstat
