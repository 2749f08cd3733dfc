// Text between the peer's UTF-8 strings and Windows' UTF-16 calls, and how a
// parameter file's bytes are read.
#pragma once

#include <string>
#include <string_view>

namespace mox::moxpeer {

/// UTF-8 as UTF-16, for the ...W functions. Bytes that are not UTF-8 become
/// U+FFFD.
[[nodiscard]] std::wstring Wide(std::string_view utf8);

/// UTF-16 from the system as UTF-8.
[[nodiscard]] std::string Utf8(std::wstring_view wide);

/// A parameter file's bytes as UTF-8. The file's encoding is decided once,
/// for the whole file: a UTF-8 byte order mark, or bytes that are valid
/// UTF-8 and not plain ASCII, mean UTF-8 (kept as they are); anything else
/// is in the ANSI code page, as Windows' own ...A functions read it, and is
/// converted.
[[nodiscard]] std::string ParameterTextAsUtf8(std::string_view bytes);

}  // namespace mox::moxpeer
