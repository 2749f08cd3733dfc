#include "platform/linux/event_wait.h"

#include <errno.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>

#include "platform/linux/change_stamp.h"

namespace mox::platform_linux {
namespace {

std::uint32_t Load(std::uint32_t* word) {
  return std::atomic_ref<std::uint32_t>(*word).load(std::memory_order_acquire);
}

bool Signalled(std::uint32_t value) {
  return (value & 1u) != 0;
}

// What one round of a wait saw of its events: the file each handle was on
// (held, so that its word stays mapped while the wait reads or sleeps on
// it), its state word and the value read.
struct Round {
  std::array<std::shared_ptr<EventFile>, kMaxWaitEvents> files;
  std::array<std::uint32_t*, kMaxWaitEvents> words;
  std::array<std::uint32_t, kMaxWaitEvents> values;
};

// Reads every word; true when all show signalled.
bool Read(const Event* const* events, std::size_t count, Round& round) {
  bool all = true;
  for (std::size_t i = 0; i < count; ++i) {
    round.files[i] = events[i]->file();
    round.words[i] = round.files[i]->word();
    round.values[i] = Load(round.words[i]);
    all = all && Signalled(round.values[i]);
  }
  return all;
}

// Sleeps until a word (or a stamp tag word among them) differs from the
// value given, a handle of this process moves (the move count differs from
// `moves`, read before the words' files were looked up), or the deadline.
// With one word, or on a kernel without futex_waitv, it sleeps on the word
// of `fallback` alone, whose value was `fallback_value`; a move then wakes
// it there (EventFile::WakeSleepersAlone). Returns 0, EAGAIN, EINTR,
// ETIMEDOUT or another error.
int Sleep(std::uint32_t** words, std::uint32_t* values, std::size_t count, EventFile& fallback,
          std::uint32_t fallback_value, std::uint32_t moves, const Deadline& deadline) {
  words[count] = MoveCountWord();
  values[count] = moves;
  const int rc = FutexWaitAny(words, values, count + 1, deadline.get(), count);
  if (rc != ENOSYS) return rc;
  return fallback.SleepAlone(fallback_value, moves, deadline.get());
}

// --- wait-all --------------------------------------------------------------
//
// Each event's recorded signalled intervals [a, b] are CLOCK_MONOTONIC
// values such that it was signalled from an instant whose clock read at most
// a until an instant whose clock read at least b. If the largest a of one
// interval per event is below the smallest b, every set came before every
// reset: at the last set, all were signalled.

struct Interval {
  std::int64_t from;
  std::int64_t to;
};

// Per event: at most one interval per pair of changes the stamp ring holds,
// and the current one.
inline constexpr std::size_t kMaxIntervals = kStampSlots / 2 + 1;

struct Intervals {
  std::array<Interval, kMaxIntervals> list;
  std::size_t size = 0;
};

// What a wait-all knows of one event between rounds.
struct Track {
  std::shared_ptr<EventFile> file;  // the file the word was read from
  std::uint32_t seen;               // the word at the last round
  std::int64_t since;               // if it was signalled: a time from which it was
};

// The event's signalled intervals since the last round (read before
// `round_start`), from its change stamps. A change without its stamp yet is
// left out; `pending` is then the stamp tag word to watch and its value.
Intervals SignalledSince(const EventFile& event, const Track& track, std::uint32_t value,
                         std::int64_t last_round_start, std::int64_t round_start,
                         std::uint32_t*& pending, std::uint32_t& pending_value,
                         std::int64_t& since) {
  Intervals out;
  const std::uint32_t changes = value - track.seen;
  // Changes older than the ring cannot be judged: start after them.
  const bool all_judged = changes <= kStampSlots;
  const std::uint32_t judged = all_judged ? changes : static_cast<std::uint32_t>(kStampSlots);
  std::uint32_t change = value - judged;
  bool open = all_judged && Signalled(track.seen);
  std::int64_t from = track.since;
  std::array<std::uint64_t, kStampSlots> raw{};
  for (std::uint32_t k = 0; k < judged; ++k) raw[k] = event.RawStamp(change + 1 + k);
  // Taken after the stamps were read: no stamp is later than this.
  const std::int64_t now = MonotonicNs();
  for (std::uint32_t k = 0; k < judged; ++k) {
    ++change;
    const std::optional<std::int64_t> at = UnpackStamp(raw[k], change, now);
    if (!at) {
      // Its writer is between its compare-and-swap and its stamp: watch
      // the stamp's tag, which the writer's wake-up will not change.
      pending = event.StampTagWord(change);
      pending_value = static_cast<std::uint32_t>(raw[k] >> 32);
    }
    if (Signalled(change)) {
      // A set happens after the word was last read: an earlier stamp is
      // not this change's.
      open = at && *at >= last_round_start;
      if (open) from = *at;
    } else {
      if (open && at) out.list[out.size++] = {from, *at};
      open = false;
    }
  }
  if (Signalled(value)) {
    // Still signalled when read, after round_start.
    if (open) out.list[out.size++] = {from, round_start};
    since = open ? from : MonotonicNs();
  }
  return out;
}

// True when some instant before `limit` lies in an interval of every event.
bool CommonInstant(const Intervals* events, std::size_t count, std::int64_t limit) {
  for (std::size_t i = 0; i < count; ++i) {
    for (std::size_t j = 0; j < events[i].size; ++j) {
      const std::int64_t t = events[i].list[j].from;
      if (t >= limit) continue;
      bool everywhere = true;
      for (std::size_t e = 0; e < count && everywhere; ++e) {
        bool inside = false;
        for (std::size_t m = 0; m < events[e].size && !inside; ++m) {
          inside = events[e].list[m].from <= t && t < events[e].list[m].to;
        }
        everywhere = inside;
      }
      if (everywhere) return true;
    }
  }
  return false;
}

}  // namespace

WaitResult WaitAll(const Event* const* events, std::size_t count, const Deadline& deadline) {
  Round round;
  std::array<Track, kMaxWaitEvents> tracks;
  std::array<Intervals, kMaxWaitEvents> intervals;
  bool tracking = false;
  std::int64_t last_round_start = 0;
  // The words, the stamp tag words of changes not stamped yet, and the
  // move count, within the kernel's limit.
  std::array<std::uint32_t*, kMaxFutexWaiters> sleep_words;
  std::array<std::uint32_t, kMaxFutexWaiters> sleep_values;
  for (;;) {
    const std::uint32_t moves = LoadMoveCount();
    const std::int64_t round_start = MonotonicNs();
    if (Read(events, count, round)) {
      // All signalled now; unchanged on a second reading means they were
      // all signalled at the moment the first reading ended.
      bool unchanged = true;
      for (std::size_t i = 0; i < count && unchanged; ++i) {
        unchanged = Load(round.words[i]) == round.values[i];
      }
      if (unchanged) return WaitResult::all_signalled;
      continue;
    }
    // A handle that moved to another file: what was tracked of the old one
    // says nothing about the new one.
    for (std::size_t i = 0; i < count && tracking; ++i) {
      tracking = tracks[i].file == round.files[i];
    }
    std::size_t waiting = count;
    std::size_t first_clear = count;
    for (std::size_t i = 0; i < count; ++i) {
      sleep_words[i] = round.words[i];
      sleep_values[i] = round.values[i];
      if (!Signalled(round.values[i]) && first_clear == count) first_clear = i;
      if (!tracking) {
        tracks[i] = {round.files[i], round.values[i], round_start};  // since: set below
        continue;
      }
      std::uint32_t* pending = nullptr;
      std::uint32_t pending_value = 0;
      std::int64_t since = 0;
      intervals[i] = SignalledSince(*round.files[i], tracks[i], round.values[i], last_round_start,
                                    round_start, pending, pending_value, since);
      tracks[i] = {round.files[i], round.values[i], since};
      // One place stays for the move count. All 64 events with a stamp
      // being written at once would only leave the last ones unwatched.
      if (pending != nullptr && waiting + 1 < kMaxFutexWaiters) {
        sleep_words[waiting] = pending;
        sleep_values[waiting++] = pending_value;
      }
    }
    if (!tracking) {
      // Signalled when read, which was before now.
      const std::int64_t read_end = MonotonicNs();
      for (std::size_t i = 0; i < count; ++i) tracks[i].since = read_end;
      tracking = true;
    } else if (CommonInstant(intervals.data(), count, deadline.ns())) {
      return WaitResult::all_signalled;
    }
    last_round_start = round_start;
    if (deadline.Passed()) return WaitResult::timed_out;
    const int rc = Sleep(sleep_words.data(), sleep_values.data(), waiting,
                         *round.files[first_clear], round.values[first_clear], moves, deadline);
    if (rc == ETIMEDOUT) return WaitResult::timed_out;
    if (rc != 0 && rc != EAGAIN && rc != EINTR) return WaitResult::failed;
  }
}

WaitResult WaitAny(const Event* const* events, std::size_t count, const Deadline& deadline) {
  Round round;
  Round last;
  bool tracking = false;
  std::array<std::uint32_t*, kMaxWaitEvents + 1> sleep_words;
  std::array<std::uint32_t, kMaxWaitEvents + 1> sleep_values;
  for (;;) {
    const std::uint32_t moves = LoadMoveCount();
    for (std::size_t i = 0; i < count; ++i) {
      round.files[i] = events[i]->file();
      round.words[i] = round.files[i]->word();
      round.values[i] = Load(round.words[i]);
      if (Signalled(round.values[i])) return WaitResult::all_signalled;
      // Not signalled before, changed since: it was set in between. The
      // old file of a handle that moved still counts.
      if (tracking && Load(last.words[i]) != last.values[i]) return WaitResult::all_signalled;
    }
    last = round;
    tracking = true;
    if (deadline.Passed()) return WaitResult::timed_out;
    std::copy_n(round.words.begin(), count, sleep_words.begin());
    std::copy_n(round.values.begin(), count, sleep_values.begin());
    const int rc = Sleep(sleep_words.data(), sleep_values.data(), count, *round.files[0],
                         round.values[0], moves, deadline);
    if (rc == ETIMEDOUT) return WaitResult::timed_out;
    if (rc != 0 && rc != EAGAIN && rc != EINTR) return WaitResult::failed;
  }
}

ResetWait WaitReset(const Event& event, const Deadline& deadline) {
  // The move count is read before the handle's file: if it is the same
  // after a wake, the file is too.
  std::uint32_t moves = LoadMoveCount();
  std::shared_ptr<EventFile> file = event.file();
  std::uint32_t seen = file->Load();
  std::array<std::uint32_t*, 2> words;
  std::array<std::uint32_t, 2> values;
  for (;;) {
    if (!Signalled(seen)) return ResetWait::reset;
    if (deadline.Passed()) return ResetWait::timed_out;
    words[0] = file->word();
    values[0] = seen;
    const int rc = Sleep(words.data(), values.data(), 1, *file, seen, moves, deadline);
    if (rc == ETIMEDOUT) return ResetWait::timed_out;
    if (rc != 0 && rc != EAGAIN && rc != EINTR) return ResetWait::failed;
    // The next change after a signalled value is a reset: a stop request,
    // even if it was set again since. A reset of the old file before the
    // handle moved counts too.
    if (file->Load() != seen) return ResetWait::reset;
    const std::uint32_t now_moves = LoadMoveCount();
    if (now_moves != moves) {
      moves = now_moves;
      std::shared_ptr<EventFile> now = event.file();
      if (now != file) {
        // Moved to another file: judge by its state alone.
        file = std::move(now);
        seen = file->Load();
      }
    }
  }
}

}  // namespace mox::platform_linux
