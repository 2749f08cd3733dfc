/*
 * Keeps the heal's state between rounds and sends its lines to one process-wide sink. Note
 * compares each round's missing list with the last one, so it logs only the changes and sets the
 * retry wait. SetHealLog and HealLog share one mutex.
 */
#include "platform/linux/object_heal.h"

#include <algorithm>
#include <mutex>

namespace mox::platform_linux {
namespace {

std::mutex& SinkMutex() {
  // Never deleted, so the mutex stays usable even during static destruction.
  static std::mutex* const mu = new std::mutex;
  return *mu;
}

std::function<void(const std::string&)>& Sink() {
  static auto* const sink = new std::function<void(const std::string&)>;
  return *sink;
}

}  // namespace

void HealState::Note(const std::string& missing) {
  if (missing.empty()) {
    if (!missing_.empty()) HealLog("every named object is in place again");
    missing_.clear();
    retry_ms_ = kHealRetryFirstMs;
    return;
  }
  if (missing_.empty()) {
    HealLog("cannot put back named objects, trying again until it can: " + missing);
  } else {
    // The first degraded round keeps 1000 ms. Each further one doubles it: 2000, 4000, 8000, then
    // 10000, where it stays.
    retry_ms_ = std::min(retry_ms_ * 2, kHealRetryLongestMs);
  }
  missing_ = missing;
}

void SetHealLog(std::function<void(const std::string&)> sink) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  Sink() = std::move(sink);
}

void HealLog(const std::string& line) {
  // Under the lock, so that a sink being replaced is not called after.
  std::lock_guard<std::mutex> lock(SinkMutex());
  if (Sink()) Sink()(line);
}

void AppendMissing(std::string& missing, const std::string& part) {
  if (part.empty()) return;
  if (!missing.empty()) missing += "; ";
  missing += part;
}

}  // namespace mox::platform_linux
