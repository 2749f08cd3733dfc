// The peer's log never waits where its lines go: a syslog daemon on a
// stream socket that does not accept, a FIFO output whose reader does not
// read. What cannot be written at once is dropped, counted, and said with
// the next line that gets through.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "moxpeer/peer_log.h"
#include "process_support.h"
#include "temp_dir.h"

namespace mox::moxpeer {
namespace {

namespace fs = std::filesystem;

// Runs `say` on a thread of its own; false if it has not returned within
// 30 s (then the thread is left blocked: the fault under test, and `unblock`
// is called so that it can end).
bool ReturnsWithoutWaiting(const std::function<void()>& say, const std::function<void()>& unblock) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread sayer([say, done] {
    say();
    done->set_value();
  });
  if (finished.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    unblock();
    sayer.join();
    return false;
  }
  sayer.join();
  return true;
}

// A stream socket listening at `path` with a queue of one, and the test's
// own connections filling that queue: a syslog daemon that has stopped
// accepting.
class StalledStreamSyslog {
 public:
  explicit StalledStreamSyslog(const fs::path& path) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address_.sun_family = AF_UNIX;
    std::strncpy(address_.sun_path, path.c_str(), sizeof address_.sun_path - 1);
    ok_ = listener_ >= 0 && ::bind(listener_, Address(), sizeof address_) == 0 &&
          ::listen(listener_, 0) == 0;
    while (ok_) {
      const int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (::connect(c, Address(), sizeof address_) != 0) {
        ok_ = errno == EAGAIN;
        ::close(c);
        break;
      }
      queued_.push_back(c);
    }
  }
  ~StalledStreamSyslog() {
    Resume();
    Close();
  }
  bool ok() const { return ok_ && !queued_.empty(); }

  // Takes the test's own connections off the queue, and makes room in it
  // for several: new ones are accepted.
  void Resume() {
    if (listener_ >= 0) ::listen(listener_, 64);
    for (const int c : queued_) {
      ::close(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
      ::close(c);
    }
    queued_.clear();
  }

  // Refuses every connection from now on, waiting ones included.
  void Close() {
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
  }

  // The line sent on the next connection, without its ending NUL.
  std::string Next() {
    const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    std::string line;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(c, buffer, sizeof buffer)) > 0) line.append(buffer, n);
    ::close(c);
    if (!line.empty() && line.back() == '\0') line.pop_back();
    return line;
  }

 private:
  const sockaddr* Address() const { return reinterpret_cast<const sockaddr*>(&address_); }
  int listener_ = -1;
  sockaddr_un address_{};
  std::vector<int> queued_;
  bool ok_ = false;
};

TEST(PeerLogStall, StreamSyslogThatDoesNotAcceptDropsAndCounts) {
  testing::ScopedTempDir dir;
  StalledStreamSyslog syslog(dir.path() / "log");
  ASSERT_TRUE(syslog.ok());
  const std::unique_ptr<PeerLog> log = SystemLog("KARN", (dir.path() / "log").string());
  ASSERT_TRUE(ReturnsWithoutWaiting(
      [&] {
        log->Say(Severity::warning, "first");
        log->Say(Severity::notice, "second");
      },
      [&] { syslog.Close(); }))
      << "the log waited for a syslog daemon that does not accept";
  syslog.Resume();
  log->Say(Severity::notice, "third");
  const std::string note = syslog.Next();
  EXPECT_TRUE(note.starts_with("<28>")) << note;
  EXPECT_TRUE(
      note.ends_with(": 2 earlier lines could not be written to the system log at the "
                     "time and were dropped"))
      << note;
  EXPECT_TRUE(syslog.Next().ends_with("]: third"));
  // Said once.
  log->Say(Severity::notice, "fourth");
  EXPECT_TRUE(syslog.Next().ends_with("]: fourth"));
}

TEST(PeerLogStall, FifoOutputThatIsNotReadDropsAndCounts) {
  testing::ScopedTempDir dir;
  const fs::path fifo = dir.path() / "out";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::unique_ptr<PeerLog> log = FileLog(fifo.string(), "KARN");
  // No reader at all: dropped, not waited for.
  EXPECT_TRUE(ReturnsWithoutWaiting([&] { log->Say(Severity::warning, "unread"); }, [] {}));

  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const auto drain = [&] {
    std::string text;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(reader, buffer, sizeof buffer)) > 0) text.append(buffer, n);
    return text;
  };
  // A reader that has stopped reading: its pipe is full.
  ASSERT_TRUE(support::FillFifo(fifo));
  ASSERT_TRUE(
      ReturnsWithoutWaiting([&] { log->Say(Severity::notice, "stalled"); }, [&] { (void)drain(); }))
      << "the log waited for a FIFO's reader";

  (void)drain();
  log->Say(Severity::notice, "flowing");
  const std::string text = drain();
  EXPECT_NE(text.find(" KARN: 2 earlier lines could not be written to this file at the time and "
                      "were dropped\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with(" KARN: flowing\n")) << text;
  EXPECT_EQ(text.find("stalled"), std::string::npos) << text;
  ::close(reader);
}

}  // namespace
}  // namespace mox::moxpeer
