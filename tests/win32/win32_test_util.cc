/*
 * Provides helpers for Windows tests. They find other processes by executable path and read each
 * one's current directory and command line from its memory, kill such processes, and run a program
 * with redirected output under a time limit and an optional job. Small helpers cover paths, case
 * folding, timing, polling and environment variables. Process lookup goes through ForEachProcess,
 * which opens every other process, asks for its image path and hands matching ones to a visitor.
 * Views then reads start parameters through NtQueryInformationProcess followed by chained memory
 * reads. Run names its scratch files from a static counter shared by every call.
 */
#include "win32_test_util.h"

#include "platform/windows_api.h"

#include <tlhelp32.h>  // needs <windows.h> first

#include <algorithm>
#include <fstream>
#include <iterator>

namespace mox::win32test {
namespace {

// Enough of the process environment block to find the start-up parameters,
// and of those to find the current directory and the command line. The
// layout is the one Windows has used since NT, with pointer-sized fields
// where Windows has them, so it fits 32-bit and 64-bit programs alike when
// the reader has the reader's own width.
struct CountedString {
  USHORT length;  // in bytes
  USHORT maximum_length;
  PWSTR buffer;
};

// Only fields up to command_line are declared because nothing later is read; the reserved bytes
// and console fields exist to put the counted strings at their offsets.
struct ProcessParameters {
  BYTE reserved[16];
  PVOID console_handle;
  PVOID console_flags;  // a ULONG, padded to a pointer
  PVOID standard_input;
  PVOID standard_output;
  PVOID standard_error;
  CountedString current_directory;
  PVOID current_directory_handle;
  CountedString dll_path;
  CountedString image_path;
  CountedString command_line;
};

// Of these fields only parameters is used; the rest position it.
struct EnvironmentBlockHead {
  BYTE flags[4];
  PVOID mutant;
  PVOID image_base;
  PVOID loader_data;
  ProcessParameters* parameters;
};

// Filled by information class 0 of NtQueryInformationProcess; only environment_block is read
// afterwards.
struct BasicInformation {
  LONG exit_status;
  EnvironmentBlockHead* environment_block;
  ULONG_PTR affinity_mask;
  LONG base_priority;
  ULONG_PTR process_id;
  ULONG_PTR parent_process_id;
};

using QueryInformationProcess = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);

// Converts in two passes: the first call with no output buffer returns the byte count needed, and
// the second fills a string of exactly that size. Characters outside the ANSI code page come out
// as the system default character.
std::string Narrow(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

// A zero-length string skips the read entirely and succeeds with an empty out. The text is read
// straight from the other process's address space at s.buffer.
bool ReadCounted(HANDLE process, const CountedString& s, std::string& out) {
  std::wstring text(s.length / sizeof(wchar_t), L'\0');
  SIZE_T read = 0;
  if (!text.empty() && !::ReadProcessMemory(process, s.buffer, text.data(), s.length, &read)) {
    return false;
  }
  out = Narrow(text);
  return true;
}

// The entry point is looked up once through a static local, so if ntdll lacks it every call
// returns false. A nonzero status means failure. The && chain stops at the first failed read, so
// view may hold a current directory but no command line; Views discards such views.
bool ReadStartParameters(HANDLE process, ProcessView& view) {
  static const auto query = reinterpret_cast<QueryInformationProcess>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleA("ntdll.dll"), "NtQueryInformationProcess")));
  if (query == nullptr) return false;
  BasicInformation basic{};
  if (query(process, 0 /* ProcessBasicInformation */, &basic, sizeof basic, nullptr) != 0) {
    return false;
  }
  EnvironmentBlockHead head{};
  ProcessParameters parameters{};
  SIZE_T read = 0;
  return ::ReadProcessMemory(process, basic.environment_block, &head, sizeof head, &read) &&
         ::ReadProcessMemory(process, head.parameters, &parameters, sizeof parameters, &read) &&
         ReadCounted(process, parameters.current_directory, view.current_directory) &&
         ReadCounted(process, parameters.command_line, view.command_line);
}

// For example, directory "C:\Tools" becomes "c:\tools\", so "C:\TOOLS\a.exe" matches but
// "C:\ToolsX\a.exe" does not. An empty directory stays empty and matches every path.
bool IsUnder(const std::string& path, const std::string& directory) {
  std::string dir = Folded(directory);
  if (!dir.empty() && dir.back() != '\\') dir += '\\';
  return Folded(path).rfind(dir, 0) == 0;
}

// match receives the full image path. visit receives a handle that is valid only during the call
// and is closed right after. Processes that cannot be opened with the requested access are skipped
// silently.
template <typename Match, typename Visit>
void ForEachProcess(Match match, DWORD access, Visit visit) {
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return;
  PROCESSENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32First(snapshot, &entry); more;
       more = ::Process32Next(snapshot, &entry)) {
    if (entry.th32ProcessID == ::GetCurrentProcessId()) continue;
    const HANDLE process =
        ::OpenProcess(access | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
    if (process == nullptr) continue;
    char image[MAX_PATH * 2];
    // size goes in as the buffer length and comes back as the character count without the
    // terminator.
    DWORD size = sizeof image;
    if (::QueryFullProcessImageNameA(process, 0, image, &size) && match(std::string(image, size))) {
      visit(process, entry.th32ProcessID, std::string(image, size));
    }
    ::CloseHandle(process);
  }
  ::CloseHandle(snapshot);
}

// Processes whose start parameters cannot be read are left out of the result.
std::vector<ProcessView> Views(auto match) {
  std::vector<ProcessView> views;
  ForEachProcess(match, PROCESS_QUERY_INFORMATION | PROCESS_VM_READ,
                 [&](HANDLE process, DWORD id, const std::string& image) {
                   ProcessView view;
                   view.id = id;
                   view.image = image;
                   if (ReadStartParameters(process, view)) views.push_back(view);
                 });
  return views;
}

// Waits up to 10 seconds for each process to exit; neither the termination nor the wait result is
// checked.
void Terminate(auto match) {
  ForEachProcess(match, PROCESS_TERMINATE | SYNCHRONIZE,
                 [](HANDLE process, DWORD, const std::string&) {
                   ::TerminateProcess(process, 99);
                   ::WaitForSingleObject(process, 10000);
                 });
}

}  // namespace

std::vector<ProcessView> ProcessesUnder(const std::string& directory) {
  return Views([&](const std::string& image) { return IsUnder(image, directory); });
}

// Requires the whole path to be equal, ignoring ASCII case only.
std::vector<ProcessView> ProcessesOf(const std::string& image) {
  return Views([&](const std::string& other) { return Folded(other) == Folded(image); });
}

void TerminateProcessesUnder(const std::string& directory) {
  Terminate([&](const std::string& image) { return IsUnder(image, directory); });
}

void TerminateProcessesOf(const std::string& image) {
  Terminate([&](const std::string& other) { return Folded(other) == Folded(image); });
}

// Skips the program name, which is either a quoted span or text up to the first blank, and then
// skips blanks. For example, "\"C:\a b\x.exe\"  -f y" gives "-f y" and "x.exe" gives "". An
// unclosed quote consumes the whole line. Backslash escapes are not interpreted.
std::string ParametersOf(const std::string& command_line) {
  std::size_t i = 0;
  if (!command_line.empty() && command_line[0] == '"') {
    i = command_line.find('"', 1);
    i = (i == std::string::npos) ? command_line.size() : i + 1;
  } else {
    i = command_line.find_first_of(" \t");
    if (i == std::string::npos) i = command_line.size();
  }
  i = command_line.find_first_not_of(" \t", i);
  return i == std::string::npos ? std::string() : command_line.substr(i);
}

// Returns false both when no mutex has that name and when opening it with SYNCHRONIZE fails.
bool MutexExists(const char* name) {
  const HANDLE h = ::OpenMutexA(SYNCHRONIZE, FALSE, name);
  if (h == nullptr) return false;
  ::CloseHandle(h);
  return true;
}

RunResult Run(const std::string& program, const std::string& tail, const std::string& directory,
              const std::string& scratch, std::uint32_t limit_ms, void* job) {
  static int serial = 0;
  // For example, scratch "C:\s" on the third call gives "C:\s\run3", with output going to run3.out
  // and run3.err.
  const std::string stem = scratch + "\\run" + std::to_string(++serial);
  // The handles are inheritable and CreateProcess passes TRUE for inheritance, so the child
  // receives them. The parent closes its own copies straight after the call. Standard input reads
  // from NUL.
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  auto open_output = [&](const std::string& path) {
    return ::CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         &inheritable, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  const HANDLE out = open_output(stem + ".out");
  const HANDLE err = open_output(stem + ".err");
  const HANDLE in = ::CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inheritable, OPEN_EXISTING, 0, nullptr);

  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  // The program is quoted as the first argument and tail is appended unchanged. CreateProcessA
  // needs a writable buffer, hence line.data().
  std::string line = "\"" + program + "\"";
  if (!tail.empty()) line += " " + tail;

  RunResult result;
  PROCESS_INFORMATION info{};
  const std::uint64_t start = NowMs();
  // Suspended until it is in the job, so that all it starts is in it too.
  const BOOL started = ::CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                                        job != nullptr ? CREATE_SUSPENDED : 0, nullptr,
                                        directory.c_str(), &startup, &info);
  ::CloseHandle(out);
  ::CloseHandle(err);
  ::CloseHandle(in);
  if (!started) {
    result.err = "CreateProcess failed with error " + std::to_string(::GetLastError());
    return result;
  }
  if (job != nullptr) {
    // On failure the child is still resumed and runs outside the job; only the message in err
    // records it.
    if (!::AssignProcessToJobObject(job, info.hProcess)) {
      result.err = "AssignProcessToJobObject failed with error " + std::to_string(::GetLastError());
    }
    ::ResumeThread(info.hThread);
  }
  // On timeout the child is killed with exit code 98 and waited for, so exit_code reports 98.
  result.finished = ::WaitForSingleObject(info.hProcess, limit_ms) == WAIT_OBJECT_0;
  result.elapsed_ms = NowMs() - start;
  if (!result.finished) {
    ::TerminateProcess(info.hProcess, 98);
    ::WaitForSingleObject(info.hProcess, INFINITE);
  }
  DWORD code = 0;
  ::GetExitCodeProcess(info.hProcess, &code);
  result.exit_code = code;
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  result.out = ReadWholeFile(stem + ".out");
  // err keeps any job message ahead of the child's standard error. If CreateProcess fails, the
  // function returns earlier with out empty.
  result.err += ReadWholeFile(stem + ".err");
  return result;
}

// For example, "/tmp/a" becomes "Z:\tmp\a"; every other slash also becomes a backslash.
std::string WindowsPath(std::string path) {
  if (!path.empty() && path[0] == '/') path = "Z:" + path;
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

// Folds ASCII letters only; any byte outside A–Z, including non-ASCII, is unchanged.
std::string Folded(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return text;
}

// Milliseconds since system start from a monotonic counter, so differences stay valid across clock
// changes.
std::uint64_t NowMs() {
  return ::GetTickCount64();
}

// Polls every 20 ms. done is checked before the deadline, so a condition that turns true late
// still counts.
bool WaitUntil(const std::function<bool()>& done, std::uint64_t limit_ms) {
  const std::uint64_t give_up = NowMs() + limit_ms;
  while (!done()) {
    if (NowMs() > give_up) return false;
    ::Sleep(20);
  }
  return true;
}

std::string SelfPath() {
  char path[MAX_PATH * 2];
  // A path longer than the buffer comes back truncated; n excludes the terminator.
  const DWORD n = ::GetModuleFileNameA(nullptr, path, sizeof path);
  return std::string(path, n);
}

// A missing or unreadable file yields an empty string.
std::string ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

ScopedVariable::ScopedVariable(const wchar_t* name, const wchar_t* value) : name_(name) {
  std::vector<wchar_t> old(32768);
  const DWORD n = ::GetEnvironmentVariableW(name, old.data(), static_cast<DWORD>(old.size()));
  // was_set_ is true only when the old value was read whole into the 32768-character buffer.
  was_set_ = n > 0 && n < old.size();
  if (was_set_) old_.assign(old.data(), n);
  ::SetEnvironmentVariableW(name, value);
}

// Restores the saved value, or deletes the variable when none was saved.
ScopedVariable::~ScopedVariable() {
  ::SetEnvironmentVariableW(name_.c_str(), was_set_ ? old_.c_str() : nullptr);
}

}  // namespace mox::win32test
