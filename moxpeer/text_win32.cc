/*
 * Converts between the peer's UTF-8 and Windows' UTF-16, each conversion calling the system twice,
 * first to measure and then to fill, and decides how a parameter file's bytes are to be read.
 */
#include "moxpeer/text_win32.h"

#include <algorithm>

#include "platform/windows_api.h"

namespace mox::moxpeer {
namespace {

std::wstring ToWide(UINT code_page, DWORD flags, std::string_view bytes, bool& ok) {
  ok = true;
  if (bytes.empty()) return {};
  // A count of 0 signals failure; with MB_ERR_INVALID_CHARS that is how invalid UTF-8 shows.
  const int n = ::MultiByteToWideChar(code_page, flags, bytes.data(),
                                      static_cast<int>(bytes.size()), nullptr, 0);
  if (n <= 0) {
    ok = false;
    return {};
  }
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(code_page, flags, bytes.data(), static_cast<int>(bytes.size()), wide.data(),
                        n);
  return wide;
}

}  // namespace

std::wstring Wide(std::string_view utf8) {
  bool ok = false;
  // Without MB_ERR_INVALID_CHARS a failure only yields an empty string, so `ok` is not looked at.
  return ToWide(CP_UTF8, 0, utf8, ok);
}

std::string Utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, nullptr);
  // A failed conversion returns empty text, the same as empty input.
  if (n <= 0) return {};
  std::string text(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), n,
                        nullptr, nullptr);
  return text;
}

std::string ParameterTextAsUtf8(std::string_view bytes) {
  const bool ascii = std::all_of(bytes.begin(), bytes.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // A file with the mark keeps its bytes as they are, the mark included.
  if (ascii || bytes.starts_with("\xEF\xBB\xBF")) return std::string(bytes);
  bool utf8 = false;
  (void)ToWide(CP_UTF8, MB_ERR_INVALID_CHARS, bytes, utf8);
  if (utf8) return std::string(bytes);
  bool ok = false;
  return Utf8(ToWide(CP_ACP, 0, bytes, ok));
}

}  // namespace mox::moxpeer
