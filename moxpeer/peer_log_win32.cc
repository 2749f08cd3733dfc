// The peer's log on Windows: the Application event log, under the peer's
// token as its source, and the output file.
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

// One event per line, its text the line itself (event id 0, no category).
// No message file is registered for the source, so Event Viewer shows the
// line under "the following information was included with the event"; it
// needs nothing installed.
class EventLog final : public PeerLog {
 public:
  explicit EventLog(HANDLE source) : source_(source) {}
  ~EventLog() override { ::DeregisterEventSource(source_); }
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  void Say(Severity severity, std::string_view message) override {
    const std::wstring text = Wide(message);
    const wchar_t* strings[] = {text.c_str()};
    const WORD type = severity == Severity::error     ? EVENTLOG_ERROR_TYPE
                      : severity == Severity::warning ? EVENTLOG_WARNING_TYPE
                                                      : EVENTLOG_INFORMATION_TYPE;
    ::ReportEventW(source_, type, 0, 0, nullptr, 1, 0, strings, nullptr);
  }

 private:
  HANDLE source_;
};

}  // namespace

std::unique_ptr<PeerLog> SystemLog(std::string name, std::string /*socket_path*/) {
  const HANDLE source = ::RegisterEventSourceW(nullptr, Wide(name).c_str());
  if (source == nullptr) return nullptr;
  return std::make_unique<EventLog>(source);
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
