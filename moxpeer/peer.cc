#include "moxpeer/peer.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "moxpeer/process.h"
#include "moxpeer/program_check.h"
#include "peers/ascii_case.h"
#include "platform/command_line.h"
#include "status/peer_record.h"

namespace mox::moxpeer {
namespace {

// What can happen to a running peer, raised from the threads that watch for
// it and read by the peer's main thread, which alone acts.
struct Wakeups {
  std::mutex mutex;
  std::condition_variable changed;
  bool stop_requested = false;    // the stop event was reset
  bool stop_wait_failed = false;  // the wait for that failed
  bool signalled = false;         // a stop signal came
  bool work_ready = false;        // the program said it is ready
  bool work_ended = false;        // the program ended

  void Raise(bool Wakeups::*flag) {
    {
      std::lock_guard lock(mutex);
      this->*flag = true;
    }
    changed.notify_all();
  }

  // Whatever ends the run has happened; call under the lock.
  bool Ending() const { return stop_requested || stop_wait_failed || signalled || work_ended; }
};

enum class End { stop, failed, work_ended };

// A stop request wins over the program's own end: it is answered.
End WhyEnding(const Wakeups& w) {
  if (w.stop_requested || w.signalled) return End::stop;
  if (w.stop_wait_failed) return End::failed;
  return End::work_ended;
}

// A stop event that was already reset when the peer opened it carries a
// stop request made while the peer was still on its way: it is answered at
// once, before anything runs. Setting the event any other way would pass
// for an acknowledgement while the peer ran on.
int AnswerPendingStop(const PeerSettings& settings, PeerObjects& objects, EventHandle stop) {
  if (settings.stop_delay_ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(settings.stop_delay_ms));
  }
  if (settings.ack_stop) (void)objects.SetEvent(stop);
  return kExitDone;
}

// Waits until the program is ready: at once when there is none or it
// counts as ready when it runs, after the settle time when it must still
// run then, else when it says so. False when the run ends first.
bool WaitReady(const PeerPlan& plan, Wakeups& w, bool has_program) {
  const WorkPlan& work = plan.settings.work;
  std::unique_lock lock(w.mutex);
  if (!has_program || (work.ready == ReadyBy::started && plan.settings.settle_ms == 0)) {
    return true;
  }
  if (work.ready == ReadyBy::started) {
    const auto settled =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(plan.settings.settle_ms);
    if (w.changed.wait_until(lock, settled, [&] { return w.Ending(); })) return false;
    w.work_ready = true;
    return true;
  }
  w.changed.wait(lock, [&] { return w.Ending() || w.work_ready; });
  return w.work_ready;
}

// Sets the start event `start` once `start_delay_ms` has passed, unless the
// run ends first.
void AcknowledgeStart(const PeerPlan& plan, PeerObjects& objects, Wakeups& w, EventHandle start) {
  bool acknowledge = false;
  {
    std::unique_lock lock(w.mutex);
    const auto delay_end =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(plan.settings.start_delay_ms);
    acknowledge = !w.changed.wait_until(lock, delay_end, [&] { return w.Ending(); });
  }
  if (acknowledge) (void)objects.SetEvent(start);
}

std::int64_t WallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The peer's record (status/peer_record.h), published whole at each change.
class Record {
 public:
  Record(PeerObjects& objects, const char* mutex_name)
      : objects_(objects), mutex_name_(mutex_name) {}

  PeerRecord* operator->() { return &record_; }

  void Publish() { (void)objects_.PublishRecord(mutex_name_, FormatPeerRecord(record_)); }

  void Readiness(const char* state) {
    record_.readiness = state;
    record_.readiness_ms = WallClockMs();
  }

  void Ended(const std::string& why) {
    record_.ended = true;
    record_.ended_ms = WallClockMs();
    record_.end = why;
    record_.program_pid = 0;
    Publish();
  }

 private:
  PeerObjects& objects_;
  const char* mutex_name_;
  PeerRecord record_;
};

std::string ReadyWord(const PeerSettings& settings) {
  const WorkPlan& work = settings.work;
  switch (work.ready) {
    case ReadyBy::started:
      return settings.settle_ms == 0 ? std::string("started")
                                     : "started, settle_ms = " + std::to_string(settings.settle_ms);
    case ReadyBy::notify:
      return "notify";
    case ReadyBy::event:
      return "event";
    case ReadyBy::descriptor:
      break;
  }
  return "fd:" + std::to_string(work.ready_fd);
}

// "exited with status 3", "was ended by signal 9 (SIGKILL)".
std::string DescribeExit(const std::optional<ChildExit>& exit) {
  if (!exit) return "ended (how, the system did not tell)";
  if (!exit->signalled) return "exited with status " + std::to_string(exit->value);
  std::string text = "was ended by signal " + std::to_string(exit->value);
  struct Name {
    int number;
    const char* name;
  };
  static constexpr Name kNames[] = {
      {1,  "SIGHUP" },
      {2,  "SIGINT" },
      {3,  "SIGQUIT"},
      {4,  "SIGILL" },
      {6,  "SIGABRT"},
      {7,  "SIGBUS" },
      {8,  "SIGFPE" },
      {9,  "SIGKILL"},
      {11, "SIGSEGV"},
      {13, "SIGPIPE"},
      {15, "SIGTERM"},
  };
  for (const Name& n : kNames) {
    if (n.number == exit->value) text += std::string(" (") + n.name + ")";
  }
  return text;
}

const PeerEntry* FindPeerByName(std::string_view name) {
  for (const PeerEntry& p : kPeerTable) {
    if (EqualsIgnoringAsciiCase(name, p.token)) return &p;
  }
  return FindPeerByExecutable(name);
}

const char* GroupOf(const PeerEntry& p) {
  for (const PeerGroup& g : kGroupTable) {
    for (const PeerId id : members(g)) {
      if (id == p.id) return g.name;
    }
  }
  return "";
}

std::string Located(const char* file, int line, const std::string& message) {
  std::string text = file;
  if (line > 0) text += ":" + std::to_string(line);
  return text + ": " + message;
}

}  // namespace

std::optional<PeerPlan> PlanPeer(std::string_view base_name, const char* parameter_file,
                                 LogFanOut& log) {
  PeerPlan plan;
  plan.self = FindPeerByExecutable(base_name);
  if (plan.self == nullptr) {
    std::string message =
        "'" + std::string(base_name) + "' is not the name of a peer; install it as one of";
    for (const PeerEntry& p : kPeerTable) message += std::string(" ") + p.file_normal;
    log.Say(Severity::error, message);
    return std::nullopt;
  }
  if (parameter_file == nullptr || *parameter_file == '\0') return plan;

  const std::string section = std::string("[") + plan.self->token + "]";
  ParsedSettings parsed = LoadPeerSettings(parameter_file, plan.self->token);
  if (!parsed.settings.work.output.empty()) {
    log.Add(FileLog(parsed.settings.work.output, plan.self->token));
  }
  if (!parsed.errors.empty()) {
    for (const SettingsError& e : parsed.errors) {
      log.Say(Severity::error, Located(parameter_file, e.line, e.message));
    }
    return std::nullopt;
  }
  if (!parsed.file_found) {
    std::error_code ec;
    const std::filesystem::path here = std::filesystem::current_path(ec);
    log.Say(Severity::warning, std::string("no parameter file '") + parameter_file + "' in " +
                                   (ec ? std::string("the working directory") : here.string()) +
                                   ": running as a stand-in with the defaults, no " + section +
                                   " section read, no program");
  } else if (!parsed.section_found) {
    log.Say(Severity::warning, std::string(parameter_file) + " has no " + section +
                                   " section: running as a stand-in with the defaults, no program");
  }
  plan.settings = std::move(parsed.settings);
  return plan;
}

int RunPeer(const PeerPlan& plan, PeerObjects& objects, PeerLog& log) {
  const PeerEntry& self = *plan.self;
  const PeerSettings& settings = plan.settings;
  const WorkPlan& work_plan = settings.work;
  auto fail = [&](const std::string& what) {
    log.Say(Severity::error, what);
    return kExitFailed;
  };
  const std::string cannot_wait = std::string("cannot wait on event ") + self.stop_event_name;

  // The heal of the objects says in this log what it cannot put back; the
  // sink goes before the log does.
  objects.SetObjectsLog([&log](const std::string& line) { log.Say(Severity::warning, line); });
  struct ObjectsLogEnd {
    PeerObjects& objects;
    ~ObjectsLogEnd() { objects.SetObjectsLog({}); }
  } objects_log_end{objects};

  // The mutex before anything else: a second copy must know that it is one
  // before it touches an event, whose state belongs to the copy that runs
  // (a pending stop request is that copy's to answer).
  bool already_held = false;
  const MutexHandle mutex = objects.HoldMutex(self.mutex_name, &already_held);
  if (!mutex) return fail(std::string("cannot hold mutex ") + self.mutex_name);
  if (already_held) {
    objects.ReleaseMutex(mutex);
    log.Say(Severity::warning, std::string("already running: another process holds ") +
                                   self.mutex_name + "; this copy ends and runs nothing");
    return kExitAlreadyRunning;
  }

  const EventHandle stop = objects.CreateOrOpenEvent(self.stop_event_name, true, true);
  if (!stop) {
    objects.ReleaseMutex(mutex);
    return fail(std::string("cannot hold event ") + self.stop_event_name);
  }
  switch (objects.WaitUntilReset(stop, 0)) {
    case ResetWait::reset:
      objects.ReleaseMutex(mutex);
      log.Say(Severity::notice,
              "a stop was requested while this peer was being launched: answered, nothing run");
      return AnswerPendingStop(settings, objects, stop);
    case ResetWait::failed:
      objects.ReleaseMutex(mutex);
      return fail(cannot_wait);
    case ResetWait::timed_out:
      break;
  }

  // What the status command may tell about this run, from here on.
  Record record(objects, self.mutex_name);
  record->pid = OwnProcessId();
  record->started_ms = WallClockMs();
  record->command = work_plan.command;
  record->ready_by = work_plan.command.empty() ? std::string() : ReadyWord(settings);
  record.Readiness(work_plan.command.empty() ? "none" : "waiting");
  record.Publish();

  // The helpers hold the wakeups too: one may outlive this call.
  auto wakeups = std::make_shared<Wakeups>();
  const std::unique_ptr<StopSignals> signals =
      StopSignals::Watch([wakeups] { wakeups->Raise(&Wakeups::signalled); });
  if (!signals) {
    record.Ended("failed: cannot watch for stop signals");
    objects.ReleaseMutex(mutex);
    return fail("cannot watch for stop signals");
  }
  std::unique_ptr<ChildProcess> work;
  if (!work_plan.command.empty()) {
    std::string why;
    work = ChildProcess::Start(work_plan,
                               {.ready = [wakeups] { wakeups->Raise(&Wakeups::work_ready); },
                                .ended = [wakeups] { wakeups->Raise(&Wakeups::work_ended); }},
                               why);
    if (!work) {
      record.Ended("failed: " + why);
      objects.ReleaseMutex(mutex);
      return fail(why);
    }
    if (!why.empty()) log.Say(Severity::warning, why);  // it runs with less than asked
    record->program_pid = work->Pid();
    record.Readiness("waiting");  // since the program's start
    record.Publish();
  }
  std::thread stop_waiter([wakeups, &objects, stop] {
    const bool reset = objects.WaitUntilReset(stop, kInfinite) == ResetWait::reset;
    wakeups->Raise(reset ? &Wakeups::stop_requested : &Wakeups::stop_wait_failed);
  });

  // A peer started by hand finds no start event: nobody waits for it.
  const EventHandle start =
      settings.ack_start ? objects.OpenEvent(self.start_event_name) : EventHandle{};
  if (WaitReady(plan, *wakeups, work != nullptr)) {
    record.Readiness("ready");
    record.Publish();
    if (start) AcknowledgeStart(plan, objects, *wakeups, start);
  }
  if (start) objects.CloseEvent(start);

  End end;
  bool stop_waiter_done;
  bool ready;
  {
    std::unique_lock lock(wakeups->mutex);
    wakeups->changed.wait(lock, [&] { return wakeups->Ending(); });
    end = WhyEnding(*wakeups);
    stop_waiter_done = wakeups->stop_requested || wakeups->stop_wait_failed;
    ready = !work || (work_plan.ready == ReadyBy::started && settings.settle_ms == 0) ||
            wakeups->work_ready;
  }
  // Otherwise it still waits on the stop event, which nothing will reset.
  if (stop_waiter_done) {
    stop_waiter.join();
  } else {
    stop_waiter.detach();
  }

  const std::string program = "its program '" + work_plan.command + "'";
  switch (end) {
    case End::work_ended:
      // The program ended by itself, and the peer ends with it, unacknowledged.
      record->last_exit = DescribeExit(work->Exit());
      record->last_exit_ms = WallClockMs();
      record.Ended(ready ? "its program ended" : "its program ended before it was ready");
      objects.ReleaseMutex(mutex);
      log.Say(Severity::warning,
              program + " " + DescribeExit(work->Exit()) +
                  (ready ? "; the peer ends with it"
                         : " before it said it was ready (ready = " + ReadyWord(settings) +
                               "): the start is not acknowledged, the peer ends with it"));
      return kExitDone;
    case End::failed:
      work.reset();
      record.Ended("failed: " + cannot_wait);
      objects.ReleaseMutex(mutex);
      return fail(cannot_wait);
    case End::stop:
      break;
  }
  if (!ready) {
    log.Say(Severity::notice, "a stop came before " + program + " said it was ready (ready = " +
                                  ReadyWord(settings) + "): stopping it");
  }
  if (settings.stop_delay_ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(settings.stop_delay_ms));
  }
  if (work) {
    if (const std::optional<std::string> trouble = work->Stop(kChildStopGrace)) {
      log.Say(Severity::warning, "stopping " + program + ": " + *trouble);
    }
    record->last_exit = DescribeExit(work->Exit());
    record->last_exit_ms = WallClockMs();
  }
  record.Ended("stopped on request");
  objects.ReleaseMutex(mutex);
  if (settings.ack_stop) (void)objects.SetEvent(stop);
  return kExitDone;
}

int CheckParameterFile(const char* path, const char* name, std::ostream& out,
                       std::ostream& errors) {
  const PeerEntry* only = nullptr;
  if (name != nullptr) {
    only = FindPeerByName(name);
    if (only == nullptr) {
      errors << "moxpeer: '" << name << "' is not the name of a peer; one of";
      for (const PeerEntry& p : kPeerTable) errors << ' ' << p.token;
      errors << '\n';
      return kExitBadSetup;
    }
  }
  std::string text;
  std::string why;
  bool missing = false;
  if (!ReadParameterFile(path, text, why, missing)) {
    errors << path << ": " << why << '\n';
    return kExitBadSetup;
  }

  // The peers to show. A section no peer reads is a mistake of the file
  // (ParsePeerSettings reports it).
  const std::vector<SectionHeader> sections = SectionsOf(text);
  std::vector<const PeerEntry*> peers;
  if (only != nullptr) {
    peers.push_back(only);
  } else {
    for (const SectionHeader& s : sections) {
      const PeerEntry* p = nullptr;
      for (const PeerEntry& candidate : kPeerTable) {
        if (EqualsIgnoringAsciiCase(s.name, candidate.token)) p = &candidate;
      }
      if (p != nullptr) peers.push_back(p);
    }
  }

  // Every mistake once: those of the file as a whole come with each
  // section's reading.
  const SettingsRules rules = SystemSettingsRules();
  // No header holds a line end, so this reads no section.
  std::vector<SettingsError> all = ParsePeerSettings(text, "\n", rules).errors;
  std::vector<ParsedSettings> parsed;
  for (const PeerEntry* p : peers) {
    parsed.push_back(ParsePeerSettings(text, p->token, rules));
    for (const SettingsError& e : parsed.back().errors) {
      if (std::find(all.begin(), all.end(), e) == all.end()) all.push_back(e);
    }
  }
  // The program of each command, searched for as the peer will: from its
  // working directory, which is where its parameter file lies.
  std::error_code ec;
  const std::filesystem::path file_path(path);
  std::filesystem::path directory = std::filesystem::absolute(file_path, ec).parent_path();
  if (ec) directory = ".";
  std::vector<std::string> programs(peers.size());
  for (std::size_t i = 0; i < peers.size(); ++i) {
    const ParsedSettings& settings = parsed[i];
    if (settings.settings.work.command.empty()) continue;
    const std::string program = SplitCommandLine(settings.settings.work.command).front();
    const ProgramFound found = FindProgramFrom(program, directory.string());
    if (!found.problem.empty()) {
      const SettingsError e{settings.command_line, "the program of 'command' in [" +
                                                       std::string(peers[i]->token) +
                                                       "] cannot be run: " + found.problem};
      if (std::find(all.begin(), all.end(), e) == all.end()) all.push_back(e);
    }
    programs[i] = found.path;
  }

  if (!all.empty()) {
    std::stable_sort(all.begin(), all.end(), [](const SettingsError& a, const SettingsError& b) {
      return a.line < b.line;
    });
    for (const SettingsError& e : all) errors << Located(path, e.line, e.message) << '\n';
    return kExitBadSetup;
  }

  for (std::size_t i = 0; i < peers.size(); ++i) {
    const PeerEntry& p = *peers[i];
    if (i > 0) out << '\n';
    out << '[' << p.token << "] " << p.file_normal << ", group " << GroupOf(p);
    if (!parsed[i].section_found) {
      out << ": no such section in " << path << ", a stand-in with the defaults";
    }
    out << '\n';
    std::string description = DescribeSettings(parsed[i].settings);
    for (std::size_t start = 0; start < description.size();) {
      const std::size_t end = description.find('\n', start);
      out << "  " << description.substr(start, end - start) << '\n';
      start = end + 1;
    }
    if (!programs[i].empty()) out << "  program found: " << programs[i] << '\n';
  }
  if (peers.empty()) {
    out << path
        << " has no peer's section: a peer given this file runs as a stand-in with the "
           "defaults\n";
  }
  return 0;
}

}  // namespace mox::moxpeer
