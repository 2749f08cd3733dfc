#include "platform/windows_api.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "moxpeer/process.h"
#include "moxpeer/readiness_win32.h"
#include "moxpeer/text_win32.h"
#include "peers/peer_table.h"
#include "platform/command_line.h"
#include "platform/system_message_win32.h"

namespace mox::moxpeer {
namespace {

std::string SystemError(DWORD code, std::string_view subject = {}) {
  return SystemMessage(code, subject);
}

struct Search {
  DWORD id;
  bool asked;
};

BOOL CALLBACK AskWindow(HWND window, LPARAM param) {
  auto* search = reinterpret_cast<Search*>(param);
  DWORD owner = 0;
  ::GetWindowThreadProcessId(window, &owner);
  if (owner == search->id && ::PostMessageA(window, WM_CLOSE, 0, 0)) search->asked = true;
  return TRUE;
}

}  // namespace

std::string OwnBaseName(const char* /*argv0*/) {
  // The module's own file name: argv[0] is only what the launcher chose to
  // write in front of the parameters.
  std::vector<char> path(MAX_PATH);
  for (;;) {
    const DWORD n = ::GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      const std::string_view full(path.data(), n);
      const auto slash = full.find_last_of("\\/");
      return std::string(slash == std::string_view::npos ? full : full.substr(slash + 1));
    }
    path.resize(path.size() * 2);  // truncated
  }
}

// Not by notify or a descriptor; by an event (readiness_win32.h).
const bool kRelaysReadiness = false;

// The peer is a windows-subsystem program with no console: no console
// control event can reach it, and nothing stands for the POSIX signals.
struct StopSignals::State {};

void StopSignals::Block() {}

std::unique_ptr<StopSignals> StopSignals::Watch(std::function<void()> /*on_signal*/) {
  return std::unique_ptr<StopSignals>(new StopSignals(std::make_unique<State>()));
}

StopSignals::StopSignals(std::unique_ptr<State> state) : state_(std::move(state)) {}

StopSignals::~StopSignals() = default;

// The process handle keeps the process object, so waits and termination can
// never hit a different program that reused the id. The job, when the
// system grants one, holds the program and everything it starts (none of
// them may break away from it): a forced stop takes the helpers too, they
// are ended with the program when it ends by itself, and the system ends
// them all when the job's only handle closes, which it does when the peer
// ends however it ends (kill on close).
struct ChildProcess::State {
  HANDLE process = nullptr;
  HANDLE job = nullptr;
  HANDLE ready = nullptr;  // with `ready = event`
  DWORD id = 0;
  std::function<void()> on_ready;
  std::function<void()> on_exit;
  std::mutex mutex;
  std::optional<ChildExit> exit;
  std::thread watcher;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (job != nullptr) ::CloseHandle(job);
    if (process != nullptr) ::CloseHandle(process);
    if (ready != nullptr) ::CloseHandle(ready);
  }

  void Watch() {
    if (ready != nullptr) {
      // One wait for both, the ready event first: a program that sets it
      // and ends at once was ready.
      const std::array<HANDLE, 2> either{ready, process};
      if (::WaitForMultipleObjects(2, either.data(), FALSE, INFINITE) == WAIT_OBJECT_0) on_ready();
    }
    ::WaitForSingleObject(process, INFINITE);
    EndJob();
    DWORD code = 0;
    if (::GetExitCodeProcess(process, &code)) {
      std::lock_guard lock(mutex);
      exit = ChildExit{.signalled = false, .value = static_cast<int>(code)};
    }
    on_exit();
  }

  // What the program started goes with it.
  void EndJob() const {
    if (job != nullptr) ::TerminateJobObject(job, 1);
  }

  bool Ended(DWORD timeout_ms) const {
    return ::WaitForSingleObject(process, timeout_ms) == WAIT_OBJECT_0;
  }

  // Windows has no signal to ask a program to end; the polite request is
  // WM_CLOSE to its top-level windows. False when it has none to ask.
  bool AskToClose() const {
    Search search{id, false};
    ::EnumWindows(&AskWindow, reinterpret_cast<LPARAM>(&search));
    return search.asked;
  }

  void Force() const {
    if (job != nullptr) {
      ::TerminateJobObject(job, 1);
    } else {
      ::TerminateProcess(process, 1);
    }
  }
};

namespace {

bool IsRealHandle(HANDLE h) {
  return h != nullptr && h != INVALID_HANDLE_VALUE;
}

// Closes a handle of the peer's own at the end of the scope.
class OwnedHandle {
 public:
  explicit OwnedHandle(HANDLE h) : h_(h) {}
  ~OwnedHandle() {
    if (IsRealHandle(h_)) ::CloseHandle(h_);
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  HANDLE get() const { return h_; }
  HANDLE release() {
    const HANDLE h = h_;
    h_ = nullptr;
    return h;
  }

 private:
  HANDLE h_;
};

// Appending access alone puts every write at the end as it is then, so the
// file can be truncated under the program (copy-and-truncate rotation),
// which the sharing mode allows. Inheritable: the program gets it.
HANDLE OpenOutput(const std::string& file) {
  SECURITY_ATTRIBUTES inheritable{};
  inheritable.nLength = sizeof inheritable;
  inheritable.bInheritHandle = TRUE;
  return ::CreateFileW(Wide(file).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inheritable,
                       OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::Start(const WorkPlan& work, ChildEvents events,
                                                  std::string& error) {
  const std::string_view command = work.command;
  if (command.find_first_not_of(" \t") == std::string_view::npos) {
    error = "empty command";
    return nullptr;
  }
  if (work.ready != ReadyBy::started && work.ready != ReadyBy::event) {
    error = "a program here announces its readiness only by an event (ready = event)";
    return nullptr;
  }
  ReadyEvent ready;
  if (work.ready == ReadyBy::event) {
    const PeerEntry* self = FindPeerByExecutable(OwnBaseName(nullptr));
    if (!MakeReadyEvent(self != nullptr ? self->token : "moxpeer", ready, error)) return nullptr;
  }
  // Closes the ready event unless the program got going.
  OwnedHandle ready_guard(ready.handle);
  std::wstring environment = ProgramEnvironment(ready.name);
  // The parameter file's text is UTF-8 (text_win32.h). CreateProcessW may
  // write into the command line.
  std::wstring line = Wide(command);

  OwnedHandle output(work.output.empty() ? INVALID_HANDLE_VALUE : OpenOutput(work.output));
  if (!work.output.empty() && !IsRealHandle(output.get())) {
    error =
        "cannot open output '" + work.output + "': " + SystemError(::GetLastError(), work.output);
    return nullptr;
  }

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  BOOL inherit = FALSE;
  // Both streams through the one handle, so that their lines keep their
  // order in the file.
  const std::array<HANDLE, 3> streams{
      ::GetStdHandle(STD_INPUT_HANDLE),
      work.output.empty() ? ::GetStdHandle(STD_OUTPUT_HANDLE) : output.get(),
      work.output.empty() ? ::GetStdHandle(STD_ERROR_HANDLE) : output.get()};
  if (IsRealHandle(streams[0]) || IsRealHandle(streams[1]) || IsRealHandle(streams[2])) {
    for (HANDLE h : streams) {
      if (IsRealHandle(h)) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = streams[0];
    startup.hStdOutput = streams[1];
    startup.hStdError = streams[2];
    inherit = TRUE;  // only these are inheritable; the peer's objects are not
  }
  // Suspended until it is in the job, so nothing it starts escapes the job.
  DWORD flags = CREATE_SUSPENDED;
  // A console program started from a peer without a console would get a
  // window of its own.
  if (::GetConsoleWindow() == nullptr) flags |= CREATE_NO_WINDOW;

  PROCESS_INFORMATION info{};
  flags |= CREATE_UNICODE_ENVIRONMENT;
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, inherit, flags, environment.data(),
                        nullptr, &startup, &info)) {
    const DWORD code = ::GetLastError();
    const std::vector<std::string> words = SplitCommandLine(command);
    error = "cannot run '" + std::string(command) +
            "': " + SystemError(code, words.empty() ? std::string_view() : words.front());
    return nullptr;
  }

  auto state = std::make_unique<State>();
  state->process = info.hProcess;
  state->id = info.dwProcessId;
  state->on_exit = std::move(events.ended);
  state->on_ready = std::move(events.ready);
  state->ready = ready_guard.release();
  // Without a job (before Windows 8, the peer itself running in a job
  // forbids nesting) a forced stop ends the program alone, and the program
  // outlives a peer that is killed. The job's handle is not inheritable: the
  // peer's is the only one, so the job closes when the peer ends.
  state->job = ::CreateJobObjectA(nullptr, nullptr);
  bool in_job = state->job != nullptr;
  if (in_job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    in_job = ::SetInformationJobObject(state->job, JobObjectExtendedLimitInformation, &limits,
                                       sizeof limits) &&
             ::AssignProcessToJobObject(state->job, info.hProcess);
  }
  if (!in_job) {
    error = "its program runs without a job: " + SystemError(::GetLastError()) +
            "; a stop ends the program alone, and what it started outlives it and the peer";
    if (state->job != nullptr) ::CloseHandle(state->job);
    state->job = nullptr;
  }
  ::ResumeThread(info.hThread);
  ::CloseHandle(info.hThread);

  state->watcher = std::thread(&State::Watch, state.get());
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(state)));
}

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}

ChildProcess::~ChildProcess() {
  (void)Stop(kChildStopGrace);
  state_->watcher.join();
}

std::optional<std::string> ChildProcess::Stop(std::chrono::milliseconds grace) {
  if (!state_->Ended(0)) {
    // A program without a window cannot be asked, so waiting out the grace
    // would only delay the stop.
    const bool asked = state_->AskToClose();
    const auto grace_ms = static_cast<DWORD>(std::min<std::chrono::milliseconds::rep>(
        grace.count() < 0 ? 0 : grace.count(), INFINITE - 1));
    if (!asked || !state_->Ended(grace_ms)) {
      state_->Force();
      state_->Ended(INFINITE);
    }
  }
  // Not only when the watcher gets to it: a stop has ended the helpers too
  // when it returns.
  state_->EndJob();
  return std::nullopt;
}

std::int64_t ChildProcess::Pid() const {
  return state_->id;
}

std::int64_t OwnProcessId() {
  return ::GetCurrentProcessId();
}

std::optional<ChildExit> ChildProcess::Exit() const {
  std::lock_guard lock(state_->mutex);
  return state_->exit;
}

}  // namespace mox::moxpeer
