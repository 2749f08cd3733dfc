// The heal's memory between rounds: whether everything of this process is
// in place (whole) or something could not be put back (degraded), when to
// try again, and the two log lines a change of that state is worth.
#pragma once

#include <functional>
#include <string>

namespace mox::platform_linux {

/// First and longest wait between two tries of a degraded heal. A try is
/// one round of looks and, for what is missing, one attempt to make it.
inline constexpr int kHealRetryFirstMs = 1000;
inline constexpr int kHealRetryLongestMs = 10000;

class HealState {
 public:
  /// Takes the outcome of a round: `missing` is empty when every object is
  /// in place, else what is not and why. Logs once when the process
  /// becomes degraded (and when what is missing changes while degraded it
  /// says nothing more) and once when it is whole again.
  void Note(const std::string& missing);

  [[nodiscard]] bool whole() const { return missing_.empty(); }

  /// How long to wait for an event before the next try: -1 (only events)
  /// while whole, else 1 s doubling up to 10 s.
  [[nodiscard]] int RetryAfterMs() const { return whole() ? -1 : retry_ms_; }

 private:
  std::string missing_;
  int retry_ms_ = kHealRetryFirstMs;
};

/// Where the heal's lines go: nowhere unless a sink is set (a peer sets its
/// own log; a controller's console output is its contract and gets none).
/// Once it returns, the old sink is not called any more.
void SetHealLog(std::function<void(const std::string&)> sink);

/// One line of the heal, to the sink.
void HealLog(const std::string& line);

/// "a; b": appends `part` to a list of what is missing.
void AppendMissing(std::string& missing, const std::string& part);

}  // namespace mox::platform_linux
