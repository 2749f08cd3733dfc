#include "platform/record_file_win32.h"

#include "platform/system_message_win32.h"
#include "platform/windows_api.h"

#include <cwchar>
#include <optional>
#include <vector>

namespace mox::platform_win32 {
namespace {

// The value of an environment variable; empty when it is not set.
std::wstring Environment(const wchar_t* name) {
  std::vector<wchar_t> value(MAX_PATH);
  for (;;) {
    const DWORD n = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return {};
    if (n < value.size()) return std::wstring(value.data(), n);
    value.resize(n);
  }
}

// The user's folder for the records, without the session's part: the
// local application data, which is the user's own and stays on this
// machine, or the user's temporary folder where the former is not set.
std::wstring UserFolder() {
  std::wstring base = Environment(L"LOCALAPPDATA");
  if (base.empty()) {
    wchar_t temp[MAX_PATH + 1];
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, temp);
    if (n == 0 || n > MAX_PATH) return {};
    base.assign(temp, n);
  }
  if (base.back() != L'\\' && base.back() != L'/') base += L'\\';
  return base + L"moxctrl\\records\\";
}

bool NameCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

// Makes the folder (with or without a trailing backslash) and those above
// it that are missing.
bool MakeFolder(std::wstring folder) {
  while (!folder.empty() && folder.back() == L'\\') folder.pop_back();
  if (folder.empty() || folder.back() == L':') return true;  // a drive's root
  if (::CreateDirectoryW(folder.c_str(), nullptr)) return true;
  DWORD error = ::GetLastError();
  if (error == ERROR_PATH_NOT_FOUND) {
    const std::size_t parent = folder.find_last_of(L'\\');
    if (parent == std::wstring::npos || !MakeFolder(folder.substr(0, parent))) return false;
    if (::CreateDirectoryW(folder.c_str(), nullptr)) return true;
    error = ::GetLastError();
  }
  return error == ERROR_ALREADY_EXISTS;
}

bool WriteAll(HANDLE file, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    DWORD wrote = 0;
    const DWORD chunk = static_cast<DWORD>(text.size() - done);
    if (!::WriteFile(file, text.data() + done, chunk, &wrote, nullptr) || wrote == 0) return false;
    done += wrote;
  }
  return true;
}

// A reader holds the record open for the moment of one read, with
// FILE_SHARE_DELETE. Windows before 10 and Wine refuse to move a file over
// one that is open, even so; the move succeeds once the reader has let go.
// ReplaceFileW would not be refused, but is no help: Wine's leaves a moment
// with no record at all.
constexpr int kMoveTries = 40;
constexpr DWORD kMoveRetryMs = 5;

// Puts `temporary` in the place of `target` in one step: a reader opens the
// old record or the new one, never none.
bool Replace(const std::wstring& temporary, const std::wstring& target) {
  for (int tries = 1;; ++tries) {
    if (::MoveFileExW(temporary.c_str(), target.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return true;
    }
    const DWORD error = ::GetLastError();
    if (tries == kMoveTries || (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION)) {
      return false;
    }
    ::Sleep(kMoveRetryMs);
  }
}

}  // namespace

bool RecordPlaceOf(const char* mutex_name, RecordPlace& place) {
  if (mutex_name == nullptr || *mutex_name == '\0' || *mutex_name == '.') return false;
  std::wstring file;
  for (const char* c = mutex_name; *c != '\0'; ++c) {
    if (!NameCharacter(*c)) return false;
    file += static_cast<wchar_t>(*c);
  }
  const std::wstring user = UserFolder();
  if (user.empty()) return false;
  // Named objects without a Global\ prefix are the session's: a peer of
  // the same name in another session of this user is another peer.
  static const std::optional<DWORD> session = []() -> std::optional<DWORD> {
    DWORD id = 0;
    if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &id)) return std::nullopt;
    return id;
  }();
  if (!session) return false;
  place.folder = user + L"session-" + std::to_wstring(*session) + L"\\";
  place.file = file + L".record";
  return true;
}

bool WriteRecordFile(const RecordPlace& place, std::string_view text) {
  if (!MakeFolder(place.folder)) return false;
  // One writer per record: the peer that holds the mutex it is named after.
  const std::wstring target = place.folder + place.file;
  const std::wstring temporary = place.folder + L"." + place.file + L".new";
  // Whatever a writer that ended half-way left under the temporary name
  // goes (a link itself, not what it points to), so the file made is new.
  ::DeleteFileW(temporary.c_str());
  const HANDLE file = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool written = WriteAll(file, text);
  const bool closed = ::CloseHandle(file) != FALSE;
  if (!written || !closed) {
    ::DeleteFileW(temporary.c_str());
    return false;
  }
  if (Replace(temporary, target)) return true;
  ::DeleteFileW(temporary.c_str());
  return false;
}

RecordRead ReadRecordFile(const RecordPlace& place, std::string& text) {
  text.clear();
  const std::wstring path = place.folder + place.file;
  // FILE_SHARE_DELETE lets the writer move a new record over this one while
  // it is read; this handle keeps reading the old one, whole. The reparse
  // point itself is opened, not what it points to, and so is a directory
  // (backup semantics), so that either can be refused as what it is.
  const HANDLE file = ::CreateFileW(
      path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return RecordRead::absent;
    text = "it cannot be opened (" + SystemMessage(error) + ")";
    return RecordRead::refused;
  }
  struct Closer {
    HANDLE handle;
    ~Closer() { ::CloseHandle(handle); }
  } closer{file};

  // No device or pipe can have a name in a folder: what is opened there is
  // a file, a directory or a reparse point.
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info)) {
    text = "it cannot be examined (" + SystemMessage(::GetLastError()) + ")";
    return RecordRead::refused;
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    text = "it is a reparse point (a symbolic link or a junction)";
    return RecordRead::refused;
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    text = "it is not a regular file";
    return RecordRead::refused;
  }
  if (info.nNumberOfLinks > 1) {
    text = "it has " + std::to_string(info.nNumberOfLinks) + " links";
    return RecordRead::refused;
  }
  char buffer[kRecordMax + 1];
  std::size_t got = 0;
  while (got < sizeof buffer) {
    const DWORD asked = static_cast<DWORD>(sizeof buffer - got);
    DWORD n = 0;
    if (!::ReadFile(file, buffer + got, asked, &n, nullptr)) {
      text = "it cannot be read (" + SystemMessage(::GetLastError()) + ")";
      return RecordRead::refused;
    }
    got += n;
    if (n < asked) break;  // a file gives less than asked only at its end
  }
  if (got > kRecordMax) {
    text = "it is longer than " + std::to_string(kRecordMax) + " bytes";
    return RecordRead::refused;
  }
  text.assign(buffer, got);
  return RecordRead::found;
}

}  // namespace mox::platform_win32
