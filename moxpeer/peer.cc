#include "moxpeer/peer.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "moxpeer/process.h"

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
// once, before anything runs or is held. Setting the event any other way
// would pass for an acknowledgement while the peer ran on.
int AnswerPendingStop(const PeerSettings& settings, PeerObjects& objects, EventHandle stop) {
  if (settings.stop_delay_ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(settings.stop_delay_ms));
  }
  if (settings.ack_stop) (void)objects.SetEvent(stop);
  return kExitDone;
}

// Sets the start event, if a controller made one, once the program is ready
// (at once when there is none or it counts as ready when it runs) and the
// start delay has passed, unless the run ends first. A peer started by hand
// finds no start event: nobody waits for it.
void AcknowledgeStart(const PeerPlan& plan, PeerObjects& objects, Wakeups& w, bool ready_at_once) {
  if (!plan.settings.ack_start) return;
  const EventHandle start = objects.OpenEvent(plan.self->start_event_name);
  if (!start) return;
  bool acknowledge = false;
  {
    std::unique_lock lock(w.mutex);
    w.changed.wait(lock, [&] { return w.Ending() || ready_at_once || w.work_ready; });
    const auto delay_end =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(plan.settings.start_delay_ms);
    acknowledge = !w.changed.wait_until(lock, delay_end, [&] { return w.Ending(); });
  }
  if (acknowledge) (void)objects.SetEvent(start);
  objects.CloseEvent(start);
}

}  // namespace

std::optional<PeerPlan> PlanPeer(std::string_view base_name, const char* parameter_file,
                                 std::ostream& errors) {
  PeerPlan plan;
  plan.self = FindPeerByExecutable(base_name);
  if (plan.self == nullptr) {
    errors << "moxpeer: '" << base_name << "' is not the name of a peer; install it as one of";
    for (const PeerEntry& p : kPeerTable) errors << ' ' << p.file_normal;
    errors << '\n';
    return std::nullopt;
  }
  if (parameter_file == nullptr || *parameter_file == '\0') return plan;

  ParsedSettings parsed = LoadPeerSettings(parameter_file, plan.self->token);
  if (parsed.error) {
    errors << base_name << ": " << parameter_file;
    if (parsed.error->line > 0) errors << ':' << parsed.error->line;
    errors << ": " << parsed.error->message << '\n';
    return std::nullopt;
  }
  plan.settings = std::move(parsed.settings);
  return plan;
}

int RunPeer(const PeerPlan& plan, PeerObjects& objects, std::ostream& errors) {
  const PeerEntry& self = *plan.self;
  const PeerSettings& settings = plan.settings;
  auto fail = [&](const std::string& what) {
    errors << self.file_normal << ": " << what << '\n';
    return kExitFailed;
  };
  const std::string cannot_wait = std::string("cannot wait on event ") + self.stop_event_name;

  const EventHandle stop = objects.CreateOrOpenEvent(self.stop_event_name, true, true);
  if (!stop) return fail(std::string("cannot hold event ") + self.stop_event_name);
  switch (objects.WaitUntilReset(stop, 0)) {
    case ResetWait::reset:
      return AnswerPendingStop(settings, objects, stop);
    case ResetWait::failed:
      return fail(cannot_wait);
    case ResetWait::timed_out:
      break;
  }
  const MutexHandle mutex = objects.HoldMutex(self.mutex_name);
  if (!mutex) return fail(std::string("cannot hold mutex ") + self.mutex_name);

  // The helpers hold the wakeups too: one may outlive this call.
  auto wakeups = std::make_shared<Wakeups>();
  const std::unique_ptr<StopSignals> signals =
      StopSignals::Watch([wakeups] { wakeups->Raise(&Wakeups::signalled); });
  if (!signals) {
    objects.ReleaseMutex(mutex);
    return fail("cannot watch for stop signals");
  }
  std::unique_ptr<ChildProcess> work;
  if (!settings.work.command.empty()) {
    std::string why;
    work = ChildProcess::Start(settings.work,
                               {.ready = [wakeups] { wakeups->Raise(&Wakeups::work_ready); },
                                .ended = [wakeups] { wakeups->Raise(&Wakeups::work_ended); }},
                               why);
    if (!work) {
      objects.ReleaseMutex(mutex);
      return fail(why);
    }
  }
  std::thread stop_waiter([wakeups, &objects, stop] {
    const bool reset = objects.WaitUntilReset(stop, kInfinite) == ResetWait::reset;
    wakeups->Raise(reset ? &Wakeups::stop_requested : &Wakeups::stop_wait_failed);
  });

  AcknowledgeStart(plan, objects, *wakeups, !work || settings.work.ready == ReadyBy::started);

  End end;
  bool stop_waiter_done;
  {
    std::unique_lock lock(wakeups->mutex);
    wakeups->changed.wait(lock, [&] { return wakeups->Ending(); });
    end = WhyEnding(*wakeups);
    stop_waiter_done = wakeups->stop_requested || wakeups->stop_wait_failed;
  }
  // Otherwise it still waits on the stop event, which nothing will reset.
  if (stop_waiter_done) {
    stop_waiter.join();
  } else {
    stop_waiter.detach();
  }

  switch (end) {
    case End::work_ended:
      // The program ended by itself, and the peer ends with it, unacknowledged.
      objects.ReleaseMutex(mutex);
      return kExitDone;
    case End::failed:
      work.reset();
      objects.ReleaseMutex(mutex);
      return fail(cannot_wait);
    case End::stop:
      break;
  }
  if (settings.stop_delay_ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(settings.stop_delay_ms));
  }
  if (work) work->Stop(kChildStopGrace);
  objects.ReleaseMutex(mutex);
  if (settings.ack_stop) (void)objects.SetEvent(stop);
  return kExitDone;
}

}  // namespace mox::moxpeer
