// A peer's record on Windows (docs/objects.md, "The peer's record"): the
// same text as on Linux, in a file of the user's own, replaced whole so a
// reader never sees half of one.
//
// Windows keeps the named objects per session and has no object directory,
// so the record follows the mutex's scope instead: the folder is the
// user's (%LOCALAPPDATA%, or the user's temporary folder where that is not
// set), the session's below it, and the file is named after the mutex:
//
//   %LOCALAPPDATA%\moxctrl\records\session-<id>\<mutex name>.record
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/system_ops.h"

namespace mox::platform_win32 {

/// The largest record read; a longer file is refused.
inline constexpr std::size_t kRecordMax = 8192;

/// Where this process finds and writes the record of the peer whose mutex
/// is `mutex_name`: the folder (with a trailing backslash) and the file's
/// name. False when no folder is known or the name cannot be a file's name
/// (only letters, digits, '_', '-' and '.' can; a leading '.' cannot).
struct RecordPlace {
  std::wstring folder;
  std::wstring file;
};
[[nodiscard]] bool RecordPlaceOf(const char* mutex_name, RecordPlace& place);

/// Writes `text` to a temporary file in the folder (made if it is not
/// there) and moves it over the record. The temporary name starts with '.',
/// which no record's name does.
[[nodiscard]] bool WriteRecordFile(const RecordPlace& place, std::string_view text);

/// Reads the record, opened so that a writer may replace it meanwhile.
/// Refused (with why in `text`) when it is not a plain file: a directory, a
/// reparse point (a symbolic link or a junction), a file with more than
/// one link, or one longer than kRecordMax.
[[nodiscard]] RecordRead ReadRecordFile(const RecordPlace& place, std::string& text);

}  // namespace mox::platform_win32
