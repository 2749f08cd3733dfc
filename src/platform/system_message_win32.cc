/*
 * Gets the system's text for a code as a wide string the system allocates, converts it to UTF-8,
 * trims its ending and fills its "%1" inserts before adding the number.
 */
#include "platform/system_message_win32.h"

#include "platform/windows_api.h"

namespace mox {

std::string SystemMessage(unsigned long code, std::string_view subject) {
  // The inserts are left as written and filled here: a message may have
  // several, and FormatMessage would read arguments for all of them.
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message;
  if (text != nullptr && n > 0) {
    // With no buffer this call only measures the UTF-8 size; passing n as the length leaves out
    // any terminating null.
    const int size =
        ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    message.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
    if (size > 0) {
      ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), message.data(), size, nullptr,
                            nullptr);
    }
  }
  if (text != nullptr) ::LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.')) {
    message.pop_back();
  }
  const std::string filler = subject.empty() ? std::string("the file") : std::string(subject);
  // The next search begins after the inserted filler, so a subject that itself holds "%1" is not
  // filled again.
  for (std::size_t at = message.find("%1"); at != std::string::npos;
       at = message.find("%1", at + filler.size())) {
    message.replace(at, 2, filler);
  }
  const std::string number = "error " + std::to_string(code);
  // An empty message, whether the system had no text or trimming left none, gives just "error N".
  return message.empty() ? number : message + " (" + number + ")";
}

}  // namespace mox
