// Measures what relayed readiness (`ready = notify`, `ready = fd:N`) adds to
// a start of the reference peer, compared with `ready = started`, which
// needs neither a channel nor a wait:
//   - setup: making the channel and starting its relay thread, done by the
//     peer around the fork of its program;
//   - relay: from the program's announcement (the sendto of "READY=1", the
//     write of the newline) to the peer's main thread waking for it, where
//     it would set its start event.
// Each round uses a fresh channel, as each start does, and announces 1 ms
// after the relay has started, as a program does once it has come up. The
// announcing side runs in this process, which counts as the program's
// process group.
//
// Run: mox_readiness_bench [ROUNDS] (default 2000). Prints medians and 90th
// percentiles in microseconds; the figure to hold against the 0.2 ms budget
// is the median of setup + relay.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "moxpeer/readiness_posix.h"

namespace {

using mox::moxpeer::NotifyAddress;
using mox::moxpeer::ReadinessChannel;
using Clock = std::chrono::steady_clock;

void Die(const std::string& what) {
  std::fprintf(stderr, "benchmark failed: %s\n", what.c_str());
  std::exit(1);
}

double Us(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// The peer's side of a wake: a flag raised by the relay thread, waited for
// by the main thread under a condition variable, as the peer does.
struct Flag {
  std::mutex mutex;
  std::condition_variable changed;
  bool raised = false;

  std::function<void()> Raiser() {
    return [this] {
      {
        std::lock_guard lock(mutex);
        raised = true;
      }
      changed.notify_all();
    };
  }
  void Await() {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(5), [this] { return raised; })) {
      Die("no announcement relayed within 5 s");
    }
  }
};

// A notifying program's socket, aimed at `address` ("/path" or "@name").
class Notifier {
 public:
  explicit Notifier(const std::string& address)
      : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) Die("socket");
    to_.sun_family = AF_UNIX;
    std::memcpy(to_.sun_path, address.data(), address.size());
    length_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
    if (address[0] == '@') {
      to_.sun_path[0] = '\0';
    } else {
      ++length_;
    }
  }
  ~Notifier() { ::close(fd_); }
  void Send() const {
    static constexpr char kReady[] = "READY=1";
    if (::sendto(fd_, kReady, sizeof kReady - 1, 0, reinterpret_cast<const sockaddr*>(&to_),
                 length_) < 0) {
      Die("sendto");
    }
  }

 private:
  int fd_;
  sockaddr_un to_{};
  socklen_t length_ = 0;
};

struct Sample {
  double setup_us;
  double relay_us;
};

enum class Kind { notify_path, notify_abstract, descriptor };

Sample Round(Kind kind) {
  Flag flag;
  std::string error;
  const auto setup_start = Clock::now();
  std::unique_ptr<ReadinessChannel> channel =
      kind == Kind::descriptor
          ? ReadinessChannel::Descriptor(3, error)
          : ReadinessChannel::Notify(
                kind == Kind::notify_path ? NotifyAddress::path : NotifyAddress::abstract,
                ::getuid(), error);
  if (!channel) Die(error);
  // The program's copy of the pipe's writing end, which Relay closes in the
  // peer.
  const int program_end =
      kind == Kind::descriptor ? ::fcntl(channel->program_end(), F_DUPFD_CLOEXEC, 10) : -1;
  channel->Relay(::getpgrp(), flag.Raiser());
  const auto setup_end = Clock::now();

  // A program takes milliseconds to exec and come up before it announces
  // anything; by then the relay thread sleeps in poll().
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::unique_ptr<Notifier> notifier;
  if (kind != Kind::descriptor) {
    const std::string& entry = channel->environment_entry();
    notifier = std::make_unique<Notifier>(entry.substr(entry.find('=') + 1));
  }
  const auto announced = Clock::now();
  if (notifier) {
    notifier->Send();
  } else if (::write(program_end, "\n", 1) != 1) {
    Die("write");
  }
  flag.Await();
  const auto woken = Clock::now();
  if (program_end >= 0) ::close(program_end);
  return {Us(setup_end - setup_start), Us(woken - announced)};
}

double Percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  if (rounds < 10) Die("at least 10 rounds");
  struct Row {
    const char* name;
    Kind kind;
  };
  const Row rows[] = {
      {"notify (path socket)",     Kind::notify_path    },
      {"notify (abstract socket)", Kind::notify_abstract},
      {"fd:N (pipe)",              Kind::descriptor     },
  };
  std::printf("readiness relay, %d rounds each, microseconds: median / 90th percentile\n", rounds);
  std::printf("%-26s %17s %17s %17s\n", "kind", "setup", "relay", "setup + relay");
  for (const Row& row : rows) {
    for (int i = 0; i < rounds / 10; ++i) Round(row.kind);  // warm-up
    std::vector<double> setup, relay, total;
    for (int i = 0; i < rounds; ++i) {
      const Sample s = Round(row.kind);
      setup.push_back(s.setup_us);
      relay.push_back(s.relay_us);
      total.push_back(s.setup_us + s.relay_us);
    }
    std::printf("%-26s %8.1f / %6.1f %8.1f / %6.1f %8.1f / %6.1f\n", row.name,
                Percentile(setup, 0.5), Percentile(setup, 0.9), Percentile(relay, 0.5),
                Percentile(relay, 0.9), Percentile(total, 0.5), Percentile(total, 0.9));
  }
  return 0;
}
