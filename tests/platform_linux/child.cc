/*
 * Starts the running test program again, after any given prefix words and with "--child", as a
 * helper process driven through pipes, and holds the helper's own side. Child owns the helper's
 * pid and the parent's ends of its standard input, output and error: Send, Receive and Ask trade
 * one line per command, the WaitForZombie calls wait for its end without collecting it, and Reap
 * or the destructor collects it. RunChildCommands is the helper's loop: it reads commands on
 * standard input, works on named mutexes and events through the platform layer and answers each
 * with one line. TempDir makes a fresh directory and removes its whole tree when it goes.
 */
#include "child.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/peer_objects.h"
#include "platform/system_ops.h"

extern char** environ;

namespace mox::test {
namespace {

void Check(bool ok, const char* what) {
  // errno is read here, so the failing call must be the last one to touch it before Check.
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

const char* Name(WaitResult r) {
  switch (r) {
    case WaitResult::all_signalled:
      return "all_signalled";
    case WaitResult::timed_out:
      return "timed_out";
    case WaitResult::failed:
      return "failed";
  }
  return "?";
}

// "1" or "0", one character (built so to steer clear of a false -Wrestrict
// in GCC 12's string assignment).
std::string Flag(bool value) {
  return std::string(1, value ? '1' : '0');
}

}  // namespace

std::string SelfExecutable() {
  char path[PATH_MAX];
  // readlink writes no terminating zero, so the string is built from the returned length; one byte
  // is kept spare.
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  Check(n > 0, "readlink /proc/self/exe");
  return std::string(path, static_cast<std::size_t>(n));
}

Child::Child(const std::vector<std::pair<std::string, std::string>>& env) : Child({}, env) {}

Child::Child(const std::vector<std::string>& prefix,
             const std::vector<std::pair<std::string, std::string>>& env) {
  int in[2];
  int out[2];
  int err[2];
  // With O_CLOEXEC no pipe end leaks into the helper; the dup2 actions give it fresh descriptors
  // 0, 1 and 2 that do stay open across exec.
  Check(::pipe2(in, O_CLOEXEC) == 0 && ::pipe2(out, O_CLOEXEC) == 0 && ::pipe2(err, O_CLOEXEC) == 0,
        "pipe2");
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    // An inherited entry is dropped when it begins with NAME= for any override, so each overridden
    // name appears once, appended below. With env {A,1} and inherited "A=0" and "AB=2": "A=0"
    // goes, "AB=2" stays, "A=1" is added.
    for (const auto& [name, value] : env) replaced |= entry.rfind(name + "=", 0) == 0;
    if (!replaced) entries.push_back(entry);
  }
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  // envp and argv point into the buffers of entries and args, which must live until the spawn
  // returns.
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  const std::string self = SelfExecutable();
  std::string flag = "--child";
  std::vector<std::string> args = prefix;
  args.push_back(self);
  args.push_back(flag);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  Check(::posix_spawn_file_actions_init(&actions) == 0, "file actions");
  ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  ::posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // posix_spawnp searches PATH for argv[0], so a prefix word such as a wrapper name needs no full
  // path.
  const int rc = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The parent has closed the helper's ends, so the helper sees end of input when to_child_ is
  // closed, and a read of from_child_ or errors_ sees end of file once the helper is gone.
  to_child_ = in[1];
  from_child_ = out[0];
  errors_ = err[0];
  // posix_spawnp returns its error number instead of setting errno; putting it in errno lets Check
  // report it.
  errno = rc;
  Check(rc == 0, "posix_spawn child");
}

Child::~Child() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    Reap();
  }
  // An end already closed is -1 and skipped; EndAndWaitForZombie leaves to_child_ so.
  for (int fd : {to_child_, from_child_, errors_}) {
    if (fd >= 0) ::close(fd);
  }
}

void Child::Send(const std::string& command) {
  const std::string line = command + "\n";
  const ssize_t n = ::write(to_child_, line.data(), line.size());
  Check(n == static_cast<ssize_t>(line.size()), "write to child");
}

std::string Child::Receive(int timeout_ms) {
  const auto start = Clock::now();
  for (;;) {
    // Bytes after the first line end stay in buffer_, so two answers that arrive in one read come
    // back from two calls.
    const std::size_t newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return line;
    }
    // The timeout covers the whole call: with 1000 ms and 300 already spent, poll waits at most
    // 700.
    const int left = timeout_ms - static_cast<int>(ElapsedMs(start));
    if (left <= 0) return "<timeout>";
    pollfd p{from_child_, POLLIN, 0};
    const int ready = ::poll(&p, 1, left);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return "<timeout>";
    char chunk[512];
    const ssize_t n = ::read(from_child_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 means the helper closed its output; a partial line stays in buffer_ unreturned.
    if (n <= 0) return "<eof>";
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string Child::Ask(const std::string& command) {
  Send(command);
  return Receive();
}

void Child::WaitForZombie() {
  siginfo_t info;
  int rc;
  do {
    // WNOWAIT leaves the helper a zombie: it has ended but its pid cannot be taken by another
    // process until Reap.
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  Check(rc == 0, "waitid");
}

void Child::EndAndWaitForZombie() {
  ::close(to_child_);
  to_child_ = -1;
  WaitForZombie();
}

void Child::KillAndWaitForZombie() {
  Check(::kill(pid_, SIGKILL) == 0, "kill");
  WaitForZombie();
}

int Child::Reap() {
  int status = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid_, &status, 0);
  } while (rc < 0 && errno == EINTR);
  // Set even when waitpid failed, so the destructor does not kill and wait again.
  reaped_ = true;
  return status;
}

std::string Child::ReadStderr() {
  std::string text;
  char chunk[512];
  for (;;) {
    // Reads to end of file, so this blocks until every holder of the write end has closed it; call
    // it once the helper has ended.
    const ssize_t n = ::read(errors_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  return text;
}

int RunChildCommands() {
  SystemOps& ops = PlatformSystemOps();
  PeerObjects& peer = PlatformPeerObjects();
  std::map<std::string, MutexHandle> mutexes;
  std::map<std::string, EventHandle> events;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    std::string name;
    in >> command >> name;
    std::string answer;
    if (command == "ping") {
      answer = "pong";
    } else if (command == "hold") {
      mutexes[name] = peer.HoldMutex(name.c_str());
      answer = Flag(static_cast<bool>(mutexes[name]));
    } else if (command == "claim") {
      // claim <name>: hold the mutex and say whether another process held
      // it at that instant: "1 first", "1 second", or "0" on failure.
      bool already = false;
      mutexes[name] = peer.HoldMutex(name.c_str(), &already);
      // Answers "1 first" when no other process held the mutex, "1 second" when one did, "0" when
      // it could not be held.
      answer = !mutexes[name] ? "0" : already ? "1 second" : "1 first";
    } else if (command == "release") {
      peer.ReleaseMutex(mutexes[name]);
      answer = Flag(true);
    } else if (command == "probe") {
      answer = Flag(ops.IsPeerRunning(name.c_str()));
    } else if (command == "create") {
      int initial = 0;
      in >> initial;
      events[name] = ops.CreateOrOpenEvent(name.c_str(), true, initial != 0);
      answer = Flag(static_cast<bool>(events[name]));
    } else if (command == "open") {
      events[name] = peer.OpenEvent(name.c_str());
      answer = Flag(static_cast<bool>(events[name]));
    } else if (command == "set") {
      answer = Flag(peer.SetEvent(events[name]));
    } else if (command == "reset") {
      answer = Flag(ops.ResetEvent(events[name]));
    } else if (command == "setafter" || command == "resetafter") {
      int ms = 0;
      in >> ms;
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      const bool ok =
          command == "setafter" ? peer.SetEvent(events[name]) : ops.ResetEvent(events[name]);
      answer = Flag(ok);
    } else if (command == "state") {
      const EventHandle h = events[name];
      // A timeout of 0 only tests the present state: all_signalled when the event is set,
      // otherwise the wait's result at once.
      answer = Name(ops.WaitForEvents({&h, 1}, true, 0));
    } else if (command == "wait") {
      // wait <timeout ms> <names...>: wait-all; an unknown name is a null
      // handle.
      const auto timeout = static_cast<std::uint32_t>(std::stoul(name));
      std::vector<EventHandle> handles;
      for (std::string event; in >> event;) handles.push_back(events[event]);
      const auto start = Clock::now();
      const WaitResult r = ops.WaitForEvents(handles, true, timeout);
      // The answer carries the elapsed time, as in "timed_out 203", so the parent can check how
      // long the wait took.
      answer = std::string(Name(r)) + " " + std::to_string(ElapsedMs(start));
    } else if (command == "alternate") {
      // alternate <a> <b> <ms>: a and b take turns being signalled, never
      // both at once.
      std::string other;
      int ms = 0;
      in >> other >> ms;
      long cycles = 0;
      const auto start = Clock::now();
      // One cycle sets and resets the first event, then the second; the count is of whole cycles,
      // and the first failing call stops the loop.
      while (ElapsedMs(start) < ms) {
        if (!peer.SetEvent(events[name]) || !ops.ResetEvent(events[name]) ||
            !peer.SetEvent(events[other]) || !ops.ResetEvent(events[other])) {
          break;
        }
        ++cycles;
      }
      answer = std::to_string(cycles);
    } else if (command == "ops") {
      // ops set <a> reset <b> ...: the changes one after another, at once.
      bool ok = true;
      // The stream in has already taken the first operation as name, so the line is read again
      // from its start, skipping the command word.
      std::istringstream again(line);
      std::string word;
      again >> word;
      for (std::string op, event; again >> op >> event;) {
        // Any word other than "set" means reset; after the first failure && stops further changes.
        ok = ok && (op == "set" ? peer.SetEvent(events[event]) : ops.ResetEvent(events[event]));
      }
      answer = Flag(ok);
    } else if (command == "pulse") {
      // pulse <name> <count> <gap ms>: a set at once undone by a reset, so
      // many times.
      int count = 0;
      int gap = 0;
      in >> count >> gap;
      bool ok = true;
      for (int i = 0; i < count && ok; ++i) {
        // The gap is slept after every pulse, the last one too.
        ok = peer.SetEvent(events[name]) && ops.ResetEvent(events[name]);
        std::this_thread::sleep_for(std::chrono::milliseconds(gap));
      }
      answer = Flag(ok);
    } else if (command == "close") {
      peer.CloseEvent(events[name]);
      answer = Flag(true);
    } else {
      answer = "unknown command";
    }
    // endl flushes, so the answer reaches the pipe the parent polls instead of waiting in a
    // buffer.
    std::cout << answer << std::endl;
  }
  return 0;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp.
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/mox-platform-test-XXXXXX";
  Check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  // This process may hold a mutex in the object directory below, and so
  // watch it and make it anew once it is removed, which would leave the
  // tree behind: move the tree away first, so that the path it watches has
  // no parent any more, then remove it.
  const std::string gone = path_ + ".gone";
  // If the rename fails the tree is removed where it stands. nftw with FTW_DEPTH removes a
  // directory's contents before the directory, FTW_PHYS removes links without following them, and
  // failures are not reported.
  if (::rename(path_.c_str(), gone.c_str()) == 0) path_ = gone;
  ::nftw(
      path_.c_str(),
      [](const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

}  // namespace mox::test
