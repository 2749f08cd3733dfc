/*
 * Holds the sinks shared by every system: a console sink that writes "PREFIX: message" and flushes
 * it, a fan-out that hands each line to its sinks in the order added, and the timestamped line
 * format that each system's file sink writes.
 */
#include "moxpeer/peer_log.h"

namespace mox::moxpeer {
namespace {

class Stream final : public PeerLog {
 public:
  Stream(std::FILE* stream, std::string prefix) : stream_(stream), prefix_(std::move(prefix)) {}

  void Say(Severity /*severity*/, std::string_view message) override {
    std::string line = prefix_;
    line += ": ";
    line += message;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stream_);
    // Flushed after each line, so the line reaches the stream before the peer goes on, whatever
    // buffering the stream has.
    std::fflush(stream_);
  }

 private:
  std::FILE* stream_;
  std::string prefix_;
};

}  // namespace

void LogFanOut::Add(std::unique_ptr<PeerLog> log) {
  if (log) logs_.push_back(std::move(log));
}

void LogFanOut::Say(Severity severity, std::string_view message) {
  for (const std::unique_ptr<PeerLog>& log : logs_) log->Say(severity, message);
}

std::string FileLogLine(std::string_view name, std::string_view message) {
  std::string line = LocalTimestamp();
  line += ' ';
  line += name;
  line += ": ";
  line += message;
  return line;
}

std::unique_ptr<PeerLog> StreamLog(std::FILE* stream, std::string prefix) {
  return std::make_unique<Stream>(stream, std::move(prefix));
}

}  // namespace mox::moxpeer
