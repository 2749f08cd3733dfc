// A peer's record on Linux: a small text file beside its mutex file in the
// object directory, replaced whole by rename so a reader never sees half of
// one (docs/objects.md, "The peer's record").
#pragma once

#include <string>
#include <string_view>

#include "platform/linux/object_directory.h"
#include "platform/system_ops.h"

namespace mox::platform_linux {

inline constexpr const char* kRecordSuffix = ".record";

/// The largest record read; a longer file is refused.
inline constexpr std::size_t kRecordMax = 8192;

/// Writes `text` to a temporary file in `dir` and renames it over `file`.
/// The temporary name starts with '.', which no object file's name does.
[[nodiscard]] bool WriteRecordFile(const ObjectDirectory::View& dir, const char* file,
                                   std::string_view text);

/// Whether `file` is in `dir` (whatever it is).
[[nodiscard]] bool RecordFileExists(const ObjectDirectory::View& dir, const char* file);

/// Reads `file` under the object directory's rules (OpenObjectFile).
[[nodiscard]] RecordRead ReadRecordFile(const ObjectDirectory::View& dir, const char* file,
                                        std::string& text);

/// Whether `file`, a mutex's file, breaks the object directory's rules
/// (not a regular file, another owner, more than one link): then whether
/// the peer runs cannot be told. Empty when it does not, else why.
[[nodiscard]] std::string RefusedObjectFile(const ObjectDirectory::View& dir, const char* file);

}  // namespace mox::platform_linux
