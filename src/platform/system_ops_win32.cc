// SystemOps and PeerObjects over the Win32 kernel and shell.
//
// Handles are passed through unchanged: an EventHandle holds the HANDLE value
// itself, so the null EventHandle is the null HANDLE, and every call that
// gets one fails at once inside Win32 exactly as it would for any bad handle.
#include "platform/peer_objects.h"
#include "platform/system_ops.h"

#include "platform/record_file_win32.h"
#include "platform/system_message_win32.h"
#include "platform/windows_api.h"

#include <shellapi.h>  // needs <windows.h> first

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mox {
namespace {

HANDLE ToHandle(EventHandle event) {
  return reinterpret_cast<HANDLE>(event.value);
}
HANDLE ToHandle(MutexHandle mutex) {
  return reinterpret_cast<HANDLE>(mutex.value);
}
EventHandle ToEvent(HANDLE handle) {
  return EventHandle{reinterpret_cast<std::uintptr_t>(handle)};
}

// Why the last launch failed, for the trace.
std::string g_last_launch_failure;

// Whether this process runs in a job, whose programs would end with it
// (kill on close) unless they leave it. Whether the job lets them leave is
// found by asking: its limits cannot be relied on to tell (Wine reports
// none), and a job further up (jobs nest) may refuse what this one allows.
bool InAJob() {
  BOOL in_job = FALSE;
  return ::IsProcessInJob(::GetCurrentProcess(), nullptr, &in_job) && in_job;
}

// Said once per run, on standard error, whether traced or not: the operator
// is about to lose the peers when the session that holds the job ends.
void SayPeersEndWithTheJob() {
  static bool said = false;
  if (said) return;
  said = true;
  std::fputs(
      "moxctrl: this command runs in a job that does not let the programs it starts leave it: "
      "the peers started now end when that job ends\n",
      stderr);
  std::fflush(stderr);
}

// The usual launch: the shell's open verb, hidden, and never a dialog
// (the shell's own boxes are off; the loader's are off for this thread).
bool ShellLaunch(const LaunchRequest& request) {
  SHELLEXECUTEINFOA info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC | SEE_MASK_NOCLOSEPROCESS;
  info.lpVerb = request.verb;
  info.lpFile = request.file;
  info.lpParameters = request.parameters;
  info.lpDirectory = request.directory;
  info.nShow = SW_HIDE;
  if (!::ShellExecuteExA(&info)) return false;
  if (info.hProcess != nullptr) ::CloseHandle(info.hProcess);
  return true;
}

// The same launch as ShellLaunch, for a program (the only thing the
// controller launches), but outside this process's job. The file is found
// in the launch directory as the shell finds it there; the command line is
// the quoted file and the parameters; the window hidden; no handle is
// inherited; a console program gets a console of its own, as from the shell.
bool BreakawayLaunch(const LaunchRequest& request) {
  std::string file(request.file);
  const bool rooted =
      (!file.empty() && (file[0] == '\\' || file[0] == '/')) || (file.size() > 1 && file[1] == ':');
  if (!rooted && request.directory != nullptr && *request.directory != '\0') {
    file = std::string(request.directory) + "\\" + file;
  }
  std::string line = "\"" + file + "\"";
  if (request.parameters != nullptr && *request.parameters != '\0') {
    line += ' ';
    line += request.parameters;
  }
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessA(file.c_str(), line.data(), nullptr, nullptr, FALSE,
                        CREATE_BREAKAWAY_FROM_JOB | CREATE_NEW_CONSOLE, nullptr, request.directory,
                        &startup, &info)) {
    return false;
  }
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  return true;
}

// A stop event's bell: an auto-reset event that the peer waiting for the
// stop event's reset makes, and that a controller sets right after the
// reset, so the peer wakes at once instead of at its next look. Its name is
// the stop event's with "Bell" appended ("StopKarnEvent" rings
// "StopKarnEventBell"; the Local\ or Global\ prefix is kept). The stop
// event stays the truth: a ring only makes the peer look.
std::string BellName(const std::string& stop_event_name) {
  return stop_event_name + "Bell";
}

static_assert(kInfinite == INFINITE);
static_assert(kMaxWaitEvents == MAXIMUM_WAIT_OBJECTS);

// The one call behind both sides' CreateOrOpenEvent: no security attributes,
// so the handle is not inherited by the programs a peer starts.
EventHandle CreateEventFor(const char* name, bool manual_reset, bool initially_signalled) {
  return ToEvent(::CreateEventA(nullptr, manual_reset ? TRUE : FALSE,
                                initially_signalled ? TRUE : FALSE, name));
}

class Win32SystemOps final : public SystemOps {
 public:
  bool IsPeerRunning(const char* mutex_name) override {
    // The handle is deliberately kept: it is released when the process ends.
    return ::OpenMutexA(SYNCHRONIZE, FALSE, mutex_name) != nullptr;
  }

  EventHandle CreateOrOpenEvent(const char* name, bool manual_reset,
                                bool initially_signalled) override {
    const EventHandle event = CreateEventFor(name, manual_reset, initially_signalled);
    if (event && name != nullptr) names_.emplace_back(ToHandle(event), name);
    // CreateEventA says an existing event was opened by leaving
    // ERROR_ALREADY_EXISTS as the last error of a successful call.
    const bool existed = ::GetLastError() == ERROR_ALREADY_EXISTS;
    last_origin_ = !event    ? EventOrigin::unknown
                   : existed ? EventOrigin::opened
                             : EventOrigin::created;
    return event;
  }

  EventOrigin LastEventOrigin() const override { return last_origin_; }

  bool ResetEvent(EventHandle event) override {
    last_reset_note_ = nullptr;
    if (::ResetEvent(ToHandle(event)) == FALSE) return false;
    // The reset is the request; ringing the bell only wakes a peer that
    // listens for one. The bell is opened, never made: a peer makes it.
    for (const auto& [handle, name] : names_) {
      if (handle != ToHandle(event)) continue;
      const HANDLE bell = ::OpenEventA(EVENT_MODIFY_STATE, FALSE, BellName(name).c_str());
      if (bell == nullptr) {
        last_reset_note_ = "no bell to ring (its peer does not run, or waits without one)";
      } else {
        last_reset_note_ =
            ::SetEvent(bell) ? "its bell rung" : "its bell could not be rung (the peer will look)";
        ::CloseHandle(bell);
      }
      break;
    }
    return true;
  }

  const char* LastResetNote() const override { return last_reset_note_; }

  RecordRead ReadRecord(const char* mutex_name, std::string& text) override {
    text.clear();
    platform_win32::RecordPlace place;
    if (!platform_win32::RecordPlaceOf(mutex_name, place)) return RecordRead::absent;
    return platform_win32::ReadRecordFile(place, text);
  }

  WaitResult WaitForEvents(std::span<const EventHandle> events, bool wait_all,
                           std::uint32_t timeout_ms) override {
    // Win32 refuses these counts itself; they cannot be copied below.
    if (events.empty() || events.size() > kMaxWaitEvents) return WaitResult::failed;
    std::array<HANDLE, kMaxWaitEvents> handles{};
    for (std::size_t i = 0; i < events.size(); ++i) {
      handles[i] = ToHandle(events[i]);
      // Windows refuses a wait for all with a handle given twice; Wine
      // would wait. Refused here too, so both behave alike.
      if (wait_all && handles[i] != nullptr &&
          std::find(handles.begin(), handles.begin() + i, handles[i]) != handles.begin() + i) {
        return WaitResult::failed;
      }
    }

    const DWORD count = static_cast<DWORD>(events.size());
    const DWORD rc =
        ::WaitForMultipleObjects(count, handles.data(), wait_all ? TRUE : FALSE, timeout_ms);
    if (rc < WAIT_OBJECT_0 + count) return WaitResult::all_signalled;
    if (rc == WAIT_TIMEOUT) return WaitResult::timed_out;
    // WAIT_FAILED, or WAIT_ABANDONED_0 + i, which only a mutex can give.
    return WaitResult::failed;
  }

  bool Launch(const LaunchRequest& request) override {
    // "Detached": a peer must outlive a session that holds this command in
    // a job (a remote shell, a CI runner), so inside a job it is started
    // outside it where the job allows. Outside a job, the shell's launch as
    // always.
    if (!in_job_) in_job_ = InAJob();
    DWORD old_mode = 0;
    const bool quiet =
        ::SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &old_mode) != FALSE;
    bool started = false;
    if (*in_job_ && !breakaway_refused_) {
      started = BreakawayLaunch(request);
      if (!started && ::GetLastError() == ERROR_ACCESS_DENIED) {
        // The job's refusal, or the file's: the shell's launch, which stays
        // in the job, tells them apart.
        started = ShellLaunch(request);
        breakaway_refused_ = started;
      }
    } else {
      started = ShellLaunch(request);
    }
    const DWORD error = ::GetLastError();
    if (breakaway_refused_) SayPeersEndWithTheJob();
    if (quiet) ::SetThreadErrorMode(old_mode, nullptr);
    g_last_launch_failure =
        started ? std::string() : SystemMessage(error, request.file != nullptr ? request.file : "");
    ::SetLastError(error);
    return started;
  }

 private:
  EventOrigin last_origin_ = EventOrigin::unknown;
  std::vector<std::pair<HANDLE, std::string>> names_;  // of the events made or opened
  const char* last_reset_note_ = nullptr;
  std::optional<bool> in_job_;      // found on the first launch
  bool breakaway_refused_ = false;  // the job keeps the programs started in it
};

// Win32 has no wait for an object to become non-signalled: waits complete
// only on the signalled state, and nothing notifies a reset (neither the
// kernel event nor any other object the controller's ResetEvent touches).
// The controller's stop request is nothing but that reset, so a peer has to
// look at the event's state (a zero time-out wait). Between looks it waits
// on the stop event's bell, which our controller rings after the reset, or
// kFallbackLookMs for a controller that only resets: about three wake-ups a
// second for an idle peer where a timed wait costs some three server round
// trips (Wine), and one look a second otherwise. Without a bell (another
// process has made an object of its name) it looks every kResetPollMs, as a
// peer did before bells.
constexpr DWORD kFallbackLookMs = 1000;
constexpr DWORD kResetPollMs = 25;

class Win32PeerObjects final : public PeerObjects {
 public:
  MutexHandle HoldMutex(const char* name, bool* already_held) override {
    // The mutex's existence is the running marker, and it exists while any
    // handle to it is open, a controller's probe handle included (kept
    // until that controller ends). So existence alone cannot tell a second
    // copy from a peer started while a status ran: the running peer also
    // owns the mutex, on the thread that took hold of it, which lives as
    // long as the peer (its main thread). A probe never waits on it, so it
    // never owns it and cannot make it abandoned.
    const HANDLE mutex = ::CreateMutexA(nullptr, TRUE, name);
    bool held_elsewhere = false;
    if (mutex != nullptr && ::GetLastError() == ERROR_ALREADY_EXISTS) {
      // An existing mutex is opened without ownership. Free (left alive by
      // a probe) or abandoned (its peer ended without letting go), it
      // becomes ours; owned by a live peer, it does not.
      held_elsewhere = ::WaitForSingleObject(mutex, 0) == WAIT_TIMEOUT;
    }
    if (already_held != nullptr) *already_held = held_elsewhere;
    return MutexHandle{reinterpret_cast<std::uintptr_t>(mutex)};
  }

  void ReleaseMutex(MutexHandle mutex) override {
    if (!mutex) return;
    // Fails, harmlessly, for a handle this thread does not own.
    ::ReleaseMutex(ToHandle(mutex));
    ::CloseHandle(ToHandle(mutex));
  }

  EventHandle CreateOrOpenEvent(const char* name, bool manual_reset,
                                bool initially_signalled) override {
    const EventHandle event = CreateEventFor(name, manual_reset, initially_signalled);
    if (event && name != nullptr) {
      std::lock_guard lock(mutex_);
      watched_.push_back({ToHandle(event), name, nullptr});
    }
    return event;
  }

  EventHandle OpenEvent(const char* name) override {
    return ToEvent(::OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, name));
  }

  bool SetEvent(EventHandle event) override { return ::SetEvent(ToHandle(event)) != FALSE; }

  void CloseEvent(EventHandle event) override {
    if (!event) return;
    {
      std::lock_guard lock(mutex_);
      const auto it = std::find_if(watched_.begin(), watched_.end(),
                                   [&](const Watched& w) { return w.event == ToHandle(event); });
      if (it != watched_.end()) {
        if (it->bell != nullptr) ::CloseHandle(it->bell);
        watched_.erase(it);
      }
    }
    ::CloseHandle(ToHandle(event));
  }

  bool PublishRecord(const char* mutex_name, std::string_view text) override {
    platform_win32::RecordPlace place;
    return platform_win32::RecordPlaceOf(mutex_name, place) &&
           platform_win32::WriteRecordFile(place, text);
  }

  ResetWait WaitUntilReset(EventHandle event, std::uint32_t timeout_ms) override {
    const HANDLE handle = ToHandle(event);
    const ULONGLONG start = ::GetTickCount64();
    for (;;) {
      // The bell before the look: a ring that comes after the look wakes
      // the wait below, and one that came before it found no bell but a
      // reset event, which this look sees.
      const HANDLE bell = BellOf(handle);
      const DWORD rc = ::WaitForSingleObject(handle, 0);
      if (rc == WAIT_TIMEOUT) return ResetWait::reset;
      if (rc != WAIT_OBJECT_0) return ResetWait::failed;

      DWORD nap = bell != nullptr ? kFallbackLookMs : kResetPollMs;
      if (timeout_ms != kInfinite) {
        const ULONGLONG elapsed = ::GetTickCount64() - start;
        if (elapsed >= timeout_ms) return ResetWait::timed_out;
        if (timeout_ms - elapsed < nap) nap = static_cast<DWORD>(timeout_ms - elapsed);
      }
      if (bell != nullptr) {
        ::WaitForSingleObject(bell, nap);
      } else {
        ::Sleep(nap);
      }
    }
  }

 private:
  struct Watched {
    HANDLE event;
    std::string name;
    HANDLE bell;  // null until made
  };

  // The bell of an event made here, made now if it is not yet; null when
  // the event's name is not known or another process has an object of the
  // bell's name (a peer never listens on someone else's bell; it tries
  // again at its next look).
  HANDLE BellOf(HANDLE event) {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(watched_.begin(), watched_.end(),
                                 [&](const Watched& w) { return w.event == event; });
    if (it == watched_.end()) return nullptr;
    if (it->bell == nullptr) {
      const HANDLE bell = ::CreateEventA(nullptr, FALSE, FALSE, BellName(it->name).c_str());
      if (bell != nullptr && ::GetLastError() == ERROR_ALREADY_EXISTS) {
        ::CloseHandle(bell);
      } else {
        it->bell = bell;
      }
    }
    return it->bell;
  }

  std::mutex mutex_;
  std::vector<Watched> watched_;
};

}  // namespace

std::string LastLaunchFailure() {
  return g_last_launch_failure;
}

SystemOps& PlatformSystemOps() {
  static Win32SystemOps ops;
  return ops;
}

PeerObjects& PlatformPeerObjects() {
  static Win32PeerObjects objects;
  return objects;
}

}  // namespace mox
