// One installation, one set of peers, whoever runs the command: the account
// that owns the installation, another operator, root, and a second
// installation of the same account. Real accounts are made for each test
// with useradd and removed after it, so the tests need root (CI runs as
// root); they skip, saying so, otherwise.
//
// The peers are counted in /proc by program and working directory, not by
// anything the controller gives them, so that a second copy started in any
// namespace would be seen.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "installation_dirs.h"
#include "process_support.h"

namespace mox {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using support::Clock;
using support::Outcome;
using support::StatusLine;

constexpr milliseconds kPrompt{5000};
// A stop that reaches nobody waits 30 s: long enough for the old fault to
// show, short of the test's time-out.
constexpr milliseconds kCommandLimit{40000};

struct Peer {
  pid_t pid = 0;
  uid_t uid = 0;
  std::string name;  // the executable's name: TARVEX.EXE, ...
  fs::path cwd;
};

std::string ReadLink(const fs::path& path) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(path, ec);
  return ec ? std::string() : target.string();
}

// The uid field of /proc/PID/status ("Uid:\treal\teffective...").
uid_t EffectiveUid(pid_t pid) {
  std::istringstream status(support::ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Uid:", 0) == 0) {
      std::istringstream fields(line.substr(4));
      unsigned real = 0;
      unsigned effective = 0;
      fields >> real >> effective;
      return effective;
    }
  }
  return static_cast<uid_t>(-1);
}

// The uid of an account in /etc/passwd, or -1.
uid_t UidOf(const std::string& name) {
  std::ifstream passwd("/etc/passwd");
  for (std::string line; std::getline(passwd, line);) {
    if (line.rfind(name + ":", 0) != 0) continue;
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string f; std::getline(parts, f, ':');) fields.push_back(f);
    if (fields.size() >= 3) return static_cast<uid_t>(std::stoul(fields[2]));
  }
  return static_cast<uid_t>(-1);
}

class Accounts : public support::InstallationDirs {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make throw-away accounts (useradd)";
    if (::access("/usr/sbin/useradd", X_OK) != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
      GTEST_SKIP() << "needs /usr/sbin/useradd and /usr/bin/setpriv";
    }
    ASSERT_NO_FATAL_FAILURE(MakeDirectories("mox-accounts"));
    // Every account must reach the programs and the installations.
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(io_, fs::perms::all);
    const fs::path bin = root_ / "bin";
    fs::create_directory(bin);
    fs::copy_file(MOXCTRL_PATH, bin / "moxctrl");
    fs::copy_file(MOXPEER_PATH, bin / "moxpeer");
    fs::copy_file(MOXSTAT_PATH, bin / "moxstat");
    ctrl_ = (bin / "moxctrl").string();
    stat_ = (bin / "moxstat").string();
    peer_ = fs::canonical(bin / "moxpeer").string();

    // Names unique to this process, so that two suites side by side do not
    // meet; short enough for useradd.
    const std::string tag = std::to_string(::getpid());
    owner_ = "mxo" + tag;
    operator_ = "mxp" + tag;
    for (const std::string& name : {owner_, operator_}) {
      const Outcome made = Run({"/usr/sbin/useradd", "--no-create-home", "--user-group", "--shell",
                                "/usr/sbin/nologin", name},
                               root_);
      ASSERT_EQ(made.exit_code, 0) << "useradd " << name << ": " << made.err;
      made_.push_back(name);
    }
    owner_uid_ = UidOf(owner_);
    ASSERT_NE(owner_uid_, static_cast<uid_t>(-1));
    ASSERT_NO_FATAL_FAILURE(MakeInstallation(install_));
  }

  void TearDown() override {
    for (int round = 0; round < 3; ++round) {
      for (const Peer& p : AllPeers()) ::kill(p.pid, SIGKILL);
      for (const Peer& p : AllPeers()) support::AwaitEnd(p.pid, milliseconds(2000));
    }
    for (const std::string& name : made_) {
      const uid_t uid = UidOf(name);
      Run({"/usr/sbin/userdel", name}, "/");
      // The object directories the account's processes made.
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator("/tmp", ec)) {
        const std::string base = entry.path().filename().string();
        const std::string mine = "moxctrl-" + std::to_string(uid);
        if (base == mine || base.rfind(mine + ".", 0) == 0) fs::remove_all(entry.path(), ec);
      }
    }
    if (!root_.empty()) RemoveDirectories();
  }

  // A demo installation at `at`, owned by the owner account.
  void MakeInstallation(const fs::path& at) {
    const Outcome made = Run({"/bin/bash", MAKE_DEMO_PATH, at.string(), peer_}, root_);
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const Outcome owned = Run({"/bin/chown", "-R", owner_ + ":" + owner_, at.string()}, root_);
    ASSERT_EQ(owned.exit_code, 0) << owned.err;
    installations_.push_back(at);
  }

  // Runs a program to its end, as root, without MOX_OBJECT_DIR.
  Outcome Run(const std::vector<std::string>& args, const fs::path& cwd,
              milliseconds limit = kCommandLimit) const {
    const fs::path out = io_ / "out";
    const fs::path err = io_ / "err";
    const auto start = Clock::now();
    const pid_t pid = support::SpawnRedirected(
        args, cwd, support::EnvironmentWith({}, {"MOX_OBJECT_DIR"}), out, err);
    return support::Collect(pid, start, out, err, limit);
  }

  // moxctrl with one argument in `cwd` as `account` (its own groups only),
  // or as root when `account` is empty.
  Outcome Ctl(const std::string& account, const std::string& letter, const fs::path& cwd) const {
    if (account.empty()) return Run({ctrl_, letter}, cwd);
    return Run({"/usr/bin/setpriv", "--reuid=" + account, "--regid=" + account, "--init-groups",
                "--", ctrl_, letter},
               cwd);
  }

  // The live moxpeer processes working in any of this test's installations.
  std::vector<Peer> AllPeers() const {
    std::vector<Peer> peers;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string pid_text = entry.path().filename().string();
      if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
      if (ReadLink(entry.path() / "exe") != peer_) continue;
      Peer p;
      p.pid = static_cast<pid_t>(std::stol(pid_text));
      p.cwd = ReadLink(entry.path() / "cwd");
      const std::vector<std::string> argv =
          support::SplitNuls(support::ReadFile(entry.path() / "cmdline"));
      p.name = argv.empty() ? std::string() : support::BaseName(argv[0]);
      p.uid = EffectiveUid(p.pid);
      for (const fs::path& at : installations_) {
        const std::string prefix = fs::canonical(at).string() + "/";
        if (p.cwd.string().rfind(prefix, 0) == 0) peers.push_back(p);
      }
    }
    return peers;
  }

  // How many copies of each peer run in the installation at `at`.
  std::map<std::string, int> Count(const fs::path& at) const {
    std::map<std::string, int> counts;
    const std::string prefix = fs::canonical(at).string() + "/";
    for (const Peer& p : AllPeers()) {
      if (p.cwd.string().rfind(prefix, 0) == 0) ++counts[p.name];
    }
    return counts;
  }

  // Waits until the counts in `at` are `want` (peers end a moment after
  // they acknowledge a stop); the last counts otherwise.
  std::map<std::string, int> AwaitCount(const fs::path& at,
                                        const std::map<std::string, int>& want) const {
    std::map<std::string, int> now = Count(at);
    support::WaitUntil(
        [&] {
          now = Count(at);
          return now == want;
        },
        kPrompt);
    return now;
  }

  // The refusal line an account other than the owner must get from
  // `program`, run with `letter` (none for moxstat).
  std::string Refusal(const std::string& caller, const std::string& letter, const fs::path& at,
                      const std::string& program = "moxctrl") const {
    return program + ": the installation in " + fs::canonical(at).string() + " is run by " +
           owner_ + " (the owner of its MOX directory); as " + caller +
           " this command can neither see nor control its peers, so it did nothing: run sudo -u " +
           owner_ + " " + program + (letter.empty() ? "" : " " + letter) + "\n";
  }

  std::string ctrl_;
  std::string stat_;
  std::string peer_;
  std::string owner_;
  std::string operator_;
  uid_t owner_uid_ = 0;
  std::vector<std::string> made_;
  std::vector<fs::path> installations_;
};

using Counts = std::map<std::string, int>;
const Counts kInfComm{
    {"QUILMO.EXE", 1},
    {"TARVEX.EXE", 1}
};
const Counts kInfCommAndProc{
    {"MOXFUDLIN.EXE", 1},
    {"MOXGRENOT.EXE", 1},
    {"QUILMO.EXE",    1},
    {"TARVEX.EXE",    1}
};

// The owner runs a group, and sees it from outside the installation too.
// Another operator is refused every letter in one line, starts and stops
// nothing and prints no status; root sees the group running, starts no
// second copy, and runs the peers it starts as the owner, who can stop them.
TEST_F(Accounts, EveryCallerSeesOneSetOfPeersAndOnlyTheOwnerOrRootActs) {
  const Outcome started = Ctl(owner_, "A", install_);
  ASSERT_EQ(started.exit_code, 0);
  ASSERT_EQ(started.err, "");
  ASSERT_EQ(AwaitCount(install_, kInfComm), kInfComm);
  support::WriteFile(install_ / "MOXCTRL.DAT", "kept");
  ASSERT_EQ(::chown((install_ / "MOXCTRL.DAT").c_str(), owner_uid_, owner_uid_), 0);

  for (const char* letter : {"C", "A", "D", "B", "a"}) {
    SCOPED_TRACE(std::string("the operator's ") + letter);
    const Outcome o = Ctl(operator_, letter, install_);
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_EQ(o.out, "") << "a status the operator cannot know";
    EXPECT_EQ(o.err, Refusal(operator_, letter, install_));
    EXPECT_LT(o.took, kPrompt);
    EXPECT_EQ(Count(install_), kInfComm);
  }
  EXPECT_EQ(support::ReadFile(install_ / "MOXCTRL.DAT"), "kept");
  {
    SCOPED_TRACE("the operator's moxstat cannot tell, and says whose installation it is");
    const Outcome o = Run({"/usr/bin/setpriv", "--reuid=" + operator_, "--regid=" + operator_,
                           "--init-groups", "--", stat_},
                          install_);
    EXPECT_EQ(o.exit_code, 4);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, Refusal(operator_, "", install_, "moxstat"));
  }

  {
    SCOPED_TRACE("the owner asks from a directory outside the installation it cannot write to");
    const Outcome o = Ctl(owner_, "C", "/");
    EXPECT_EQ(o.out, StatusLine("EFNE"));
    EXPECT_EQ(o.err,
              "moxctrl: status file MOXCTRL.DAT in / not written: it cannot be opened (Permission "
              "denied)\n");
  }
  {
    SCOPED_TRACE("root asks and starts");
    const Outcome status = Ctl("", "C", install_);
    EXPECT_EQ(status.out, StatusLine("EFNE"));
    EXPECT_EQ(status.err, "");
    // moxstat looks as the owner too: the two running peers, and no more.
    const Outcome per_peer = Run({stat_, "TARVEX", "QUILMO"}, install_);
    EXPECT_EQ(per_peer.exit_code, 0) << per_peer.out << per_peer.err;
    EXPECT_EQ(per_peer.err, "");
    EXPECT_EQ(Run({stat_, "SALVOR"}, install_).exit_code, 3);
    const Outcome again = Ctl("", "A", install_);
    EXPECT_EQ(again.err, "");
    EXPECT_LT(again.took, kPrompt);
    EXPECT_EQ(Count(install_), kInfComm) << "a second copy";
    const Outcome proc = Ctl("", "B", install_);
    EXPECT_EQ(proc.err, "");
    EXPECT_LT(proc.took, kPrompt);
    EXPECT_EQ(AwaitCount(install_, kInfCommAndProc), kInfCommAndProc);
    for (const Peer& p : AllPeers()) {
      EXPECT_EQ(p.uid, owner_uid_) << p.name << " runs as uid " << p.uid;
    }
    // Root wrote its status file as the owner.
    struct stat st {};
    ASSERT_EQ(::stat((install_ / "MOXCTRL.DAT").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, owner_uid_);
  }
  {
    SCOPED_TRACE("the owner sees what root started, and stops it; root stops the rest");
    const Outcome status = Ctl(owner_, "C", install_);
    EXPECT_EQ(status.out, StatusLine("EFNS"));
    const Outcome stop = Ctl(owner_, "X", install_);
    EXPECT_LT(stop.took, kPrompt) << "the stop did not reach the peers root started";
    const Outcome root_stop = Ctl("", "D", install_);
    EXPECT_LT(root_stop.took, kPrompt) << "root's stop did not reach the owner's peers";
    EXPECT_EQ(AwaitCount(install_, {}), Counts{});
    EXPECT_EQ(Ctl("", "C", install_).out, StatusLine("EFFE"));
  }
}

// The operators' way, as docs/examples/moxctrl.sudoers has it (its names
// changed to this test's): an operator of the group acts as the owner
// through sudo, and the trace switch reaches the command.
TEST_F(Accounts, OperatorsActThroughTheSudoersExample) {
  if (::access("/usr/bin/sudo", X_OK) != 0 || ::access("/usr/sbin/visudo", X_OK) != 0) {
    GTEST_SKIP() << "needs sudo and visudo (tools/install-deps --tests)";
  }
  // The operator's own group stands for the operators' group.
  std::string rule = support::ReadFile(fs::path(SOURCE_DIR) / "docs/examples/moxctrl.sudoers");
  ASSERT_FALSE(rule.empty());
  const auto replace = [&](const std::string& from, const std::string& to) {
    for (std::size_t at = rule.find(from); at != std::string::npos; at = rule.find(from, at)) {
      rule.replace(at, from.size(), to);
      at += to.size();
    }
  };
  replace("/usr/bin/moxctrl", ctrl_);
  replace("%moxops", "%" + operator_);
  replace("(mox)", "(" + owner_ + ")");
  const fs::path drop_in = "/etc/sudoers.d/moxctrl-test-" + std::to_string(::getpid());
  const fs::path staged = io_ / "sudoers";
  support::WriteFile(staged, rule);
  ASSERT_EQ(Run({"/usr/sbin/visudo", "-c", "-q", "-f", staged.string()}, root_).exit_code, 0);
  ASSERT_EQ(
      Run({"/usr/bin/install", "-m", "0440", staged.string(), drop_in.string()}, root_).exit_code,
      0);
  struct Remove {
    fs::path path;
    ~Remove() {
      std::error_code ec;
      fs::remove(path, ec);
    }
  } remove{drop_in};

  const auto as_operator = [&](const std::string& letter) {
    return Run({"/usr/bin/env", "MOXCTRL_TRACE=1", "/usr/bin/setpriv", "--reuid=" + operator_,
                "--regid=" + operator_, "--init-groups", "--", "/usr/bin/sudo", "-n", "-u", owner_,
                ctrl_, letter},
               install_);
  };
  const Outcome start = as_operator("A");
  EXPECT_EQ(start.exit_code, 0) << start.err;
  EXPECT_NE(start.err.find("arguments: \"A\""), std::string::npos)
      << "the trace did not reach the command: " << start.err;
  EXPECT_EQ(AwaitCount(install_, kInfComm), kInfComm);
  for (const Peer& p : AllPeers()) EXPECT_EQ(p.uid, owner_uid_) << p.name;
  const Outcome status = as_operator("C");
  EXPECT_EQ(status.out, StatusLine("EFNE"));
  EXPECT_EQ(Ctl(owner_, "C", install_).out, StatusLine("EFNE"));
  const Outcome stop = as_operator("D");
  EXPECT_LT(stop.took, kPrompt);
  EXPECT_EQ(AwaitCount(install_, {}), Counts{});
}

// A peer started by hand by an account that does not run the installation
// ends without running, while the group runs or not: it cannot reach the
// installation's objects and must not make a set of its own.
TEST_F(Accounts, PeerStartedByHandByAnotherAccountDoesNotRun) {
  const fs::path comm = install_ / "MOX/INFORMATOR/COMM";
  const Outcome o = Run({"/usr/bin/setpriv", "--reuid=" + operator_, "--regid=" + operator_,
                         "--init-groups", "--", "./TARVEX.EXE", "PORVIN.INI"},
                        comm, kPrompt);
  EXPECT_NE(o.exit_code, 0);
  EXPECT_NE(o.err.find("belongs to uid " + std::to_string(owner_uid_)), std::string::npos) << o.err;
  EXPECT_EQ(Count(install_), Counts{});
  EXPECT_EQ(Ctl(owner_, "C", install_).out, StatusLine("EFFE"));
}

// Two installations of one account never see each other's peers: a status
// in the second does not report the first's, a start there starts its own
// and a stop there stops only its own. Both are run from their roots and,
// for the local letters, from their generator's COMM directory.
TEST_F(Accounts, TwoInstallationsOfOneAccountKeepTheirOwnPeers) {
  const fs::path second = root_ / "second";
  ASSERT_NO_FATAL_FAILURE(MakeInstallation(second));
  ASSERT_EQ(Ctl(owner_, "A", install_).err, "");
  ASSERT_EQ(AwaitCount(install_, kInfComm), kInfComm);

  EXPECT_EQ(Ctl(owner_, "C", second).out, StatusLine("EFFE"));
  const Outcome start = Ctl(owner_, "A", second);
  {
    SCOPED_TRACE("from outside both, which one is meant cannot be told");
    const Outcome o = Ctl(owner_, "C", "/");
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err,
              "moxctrl: 2 installations are in use here, and this directory is in none of them; "
              "nothing was done: run moxctrl from the root of the one you mean\n");
  }
  EXPECT_LT(start.took, kPrompt);
  EXPECT_EQ(AwaitCount(second, kInfComm), kInfComm) << "the second installation's own peers";
  EXPECT_EQ(Count(install_), kInfComm);

  // Rechts in local mode, from each COMM directory: one pair each.
  const Counts rechts{
      {"DUMERA.EXE", 1},
      {"PELKAR.EXE", 1}
  };
  for (const fs::path& at : {install_, second}) {
    const Outcome local = Ctl(owner_, "n", at / "MOX/GENERATOR/COMM");
    EXPECT_LT(local.took, kPrompt);
  }
  Counts both = kInfComm;
  both.insert(rechts.begin(), rechts.end());
  EXPECT_EQ(AwaitCount(install_, both), both);
  EXPECT_EQ(AwaitCount(second, both), both);

  const Outcome stop = Ctl(owner_, "D", second);
  EXPECT_LT(stop.took, kPrompt);
  EXPECT_EQ(AwaitCount(second, rechts), rechts);
  EXPECT_EQ(Count(install_), both) << "the second installation's stop reached the first's peers";
  EXPECT_EQ(Ctl(owner_, "C", install_).out, StatusLine("ENNE"));
  EXPECT_EQ(Ctl(owner_, "C", second).out, StatusLine("ENFE"));
}

}  // namespace
}  // namespace mox
