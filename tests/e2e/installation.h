// The fixture of the end-to-end tests: a temporary installation laid out by
// tools/make-demo with moxpeer as every peer, its own object directory, and
// ways to run moxctrl in it and find the processes it leaves. Every process
// a test leaves behind is killed after it, even when the test is killed
// (installation_dirs.h).
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "installation_dirs.h"
#include "process_support.h"

namespace mox::e2e {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using support::Clock;
using support::Outcome;
using support::Process;

// Far below every start (15000/20000 ms) and stop (30000 ms) time-out, far
// above what a prompt acknowledgement takes even on a loaded machine.
inline constexpr milliseconds kPrompt{5000};

class Installation : public support::InstallationDirs {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MakeDirectories("mox-e2e"));
    peer_program_ = fs::canonical(MOXPEER_PATH).string();
    ASSERT_NO_FATAL_FAILURE(CopyDemoInstallation());
  }

  // Whatever the test left running there ends before the root goes.
  void TearDown() override { RemoveDirectories(); }

  // --- running programs ----------------------------------------------------

  // Starts a program in `cwd` with `objects` as its object directory,
  // standard output and error going to files. Returns its pid, or -1.
  pid_t Launch(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& out,
               const fs::path& err, const fs::path& objects) const {
    return support::SpawnRedirected(
        args, cwd, support::EnvironmentWith({"MOX_OBJECT_DIR=" + objects.string()}), out, err);
  }

  // Runs a program to its end.
  Outcome Spawn(const std::vector<std::string>& args, const fs::path& cwd,
                std::optional<fs::path> objects = std::nullopt) const {
    const fs::path out = io_ / "out";
    const fs::path err = io_ / "err";
    const auto start = Clock::now();
    const pid_t pid = Launch(args, cwd, out, err, objects.value_or(objects_));
    return support::Collect(pid, start, out, err);
  }

  // moxctrl with one argument, from the installation root unless told.
  Outcome Ctl(const std::string& argument, const fs::path& cwd = {}) const {
    return Spawn({MOXCTRL_PATH, argument}, cwd.empty() ? install_ : cwd);
  }

  // The same with the trace on: standard error then tells what the command
  // did and, after a time-out, which peer did not answer and whether it ran.
  Outcome CtlTraced(const std::string& argument) const {
    const fs::path out = io_ / "out";
    const fs::path err = io_ / "err";
    const auto start = Clock::now();
    const pid_t pid = support::SpawnRedirected(
        {MOXCTRL_PATH, argument}, install_,
        support::EnvironmentWith({"MOX_OBJECT_DIR=" + objects_.string(), "MOXCTRL_TRACE=1"}), out,
        err);
    return support::Collect(pid, start, out, err);
  }

  // The running peers, by executable, for failure messages.
  std::string PeerList() const {
    std::string list = "running peers:";
    for (const Process& p : AllPeers()) {
      list += " " + (p.argv.empty() ? std::string("?") : support::BaseName(p.argv[0])) + "(" +
              std::to_string(p.pid) + ")";
    }
    return list;
  }

  // The status letters as printed; checks the status file says the same.
  std::string Status(const fs::path& cwd = {}) const {
    const Outcome o = Ctl("C", cwd);
    EXPECT_EQ(o.exit_code, 0);
    const std::string letters = support::ReadFile((cwd.empty() ? install_ : cwd) / "MOXCTRL.DAT");
    EXPECT_EQ(o.out, support::StatusLine(letters));
    return letters;
  }

  // --- looking at processes -------------------------------------------------

  // Live processes that carry this test's object directory: peers, the
  // programs they run, and anything the test started itself.
  std::vector<Process> Processes() const {
    return support::ProcessesWith("MOX_OBJECT_DIR=" + objects_.string());
  }

  // The running moxpeer processes installed as `executable`.
  std::vector<Process> Peers(const std::string& executable) const {
    std::vector<Process> peers;
    for (Process& p : Processes()) {
      if (p.exe == peer_program_ && !p.argv.empty() && support::BaseName(p.argv[0]) == executable) {
        peers.push_back(std::move(p));
      }
    }
    return peers;
  }

  std::vector<Process> AllPeers() const {
    std::vector<Process> peers;
    for (Process& p : Processes()) {
      if (p.exe == peer_program_) peers.push_back(std::move(p));
    }
    return peers;
  }

  // No peer runs, and no process on its way out still holds an object.
  bool PeersGone() const { return AllPeers().empty() && !ObjectsHeld(); }

  // The running processes whose arguments are exactly `argv`.
  std::vector<Process> Programs(const std::vector<std::string>& argv) const {
    std::vector<Process> found;
    for (Process& p : Processes()) {
      if (p.argv == argv) found.push_back(std::move(p));
    }
    return found;
  }

  // `look()` once it returns `count` processes, polled for up to kPrompt;
  // what it returns at the end otherwise. For processes that a command
  // started without waiting for them.
  static std::vector<Process> AwaitCount(const std::function<std::vector<Process>()>& look,
                                         std::size_t count) {
    std::vector<Process> found = look();
    for (auto end = Clock::now() + kPrompt; found.size() != count && Clock::now() < end;
         found = look()) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    return found;
  }

  // The one running peer installed as `executable`; fails the test otherwise.
  Process OnePeer(const std::string& executable) const {
    std::vector<Process> peers = Peers(executable);
    EXPECT_EQ(peers.size(), 1u) << executable;
    return peers.empty() ? Process{} : peers.front();
  }

  fs::path Dir(const std::string& relative) const { return fs::canonical(install_ / relative); }

  // Where KARN and TOLV run and find their parameter files.
  fs::path KarnDir() const { return install_ / "MOX/GENERATOR/MOX"; }

  std::string peer_program_;
};

}  // namespace mox::e2e
