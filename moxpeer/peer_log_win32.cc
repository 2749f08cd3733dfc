// The peer's log on Windows: the output file. A peer there has no system
// log of its own; its lines go to the output file and to standard error.
#include "platform/windows_api.h"

#include <cstdio>

#include "moxpeer/peer_log.h"
#include "moxpeer/text_win32.h"

namespace mox::moxpeer {
namespace {

class File final : public PeerLog {
 public:
  File(std::string path, std::string name) : path_(std::move(path)), name_(std::move(name)) {}

  void Say(Severity /*severity*/, std::string_view message) override {
    // Appending access alone, as the program's output is opened, so every
    // write lands at the end as it is then.
    const HANDLE file = ::CreateFileW(Wide(path_).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    std::string line = FileLogLine(name_, message);
    line += "\r\n";
    DWORD written = 0;
    ::WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    ::CloseHandle(file);
  }

 private:
  std::string path_;
  std::string name_;
};

}  // namespace

std::unique_ptr<PeerLog> SystemLog(std::string /*name*/, std::string /*socket_path*/) {
  return nullptr;
}

std::unique_ptr<PeerLog> FileLog(std::string path, std::string name) {
  return std::make_unique<File>(std::move(path), std::move(name));
}

std::string LocalTimestamp() {
  SYSTEMTIME now{};
  ::GetLocalTime(&now);
  char text[40];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%03u", now.wYear, now.wMonth,
                now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds);
  return text;
}

}  // namespace mox::moxpeer
