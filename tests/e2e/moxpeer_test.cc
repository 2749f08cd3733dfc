// The reference peer's own logic: its parameter files, its identity, the
// order in which it uses its named objects, the program it may run and the
// channel through which that program says it is ready. The named objects are
// a recording fake here; the real ones are exercised in e2e_test.cc.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "moxpeer/peer.h"
#include "moxpeer/peer_log.h"
#include "moxpeer/peer_settings.h"
#include "moxpeer/process.h"
#include "moxpeer/readiness_posix.h"
#include "status/peer_record.h"
#include "temp_dir.h"

extern char** environ;

namespace mox::moxpeer {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// --- Parameter files -------------------------------------------------------

TEST(PeerSettings, ReadsOnlyItsOwnSection) {
  // The own section is named in two cases ([dumera] and [DUMERA]), and both count. Its keys are
  // matched in any case, with blanks and tabs around them trimmed, and lines end in CRLF. Whole
  // lines that begin with ';' or '#' are skipped. The other sections are not checked: an unknown
  // key under [PELKAR] raises no error, and the values under [PELKAR] and [QUILMO] are never read.
  const std::string text =
      "\xEF\xBB\xBF; written by a Windows editor\r\n"
      "global = ignored\r\n"
      "[PELKAR]\r\n"
      "start_delay_ms = 99\r\n"
      "unknown_here = fine, not our section\r\n"
      "\r\n"
      "[dumera]\r\n"
      "  Start_Delay_MS\t=\t250  \r\n"
      "ACK_START=No\r\n"
      "# a comment\r\n"
      "stop_delay_ms=4294967294\r\n"
      "command = sh -c \"echo a; echo b\" ; not a comment\r\n"
      "[QUILMO]\r\n"
      "ack_stop = yes\r\n"
      "[DUMERA]\r\n"
      "ack_stop = no\r\n";
  // Default rules, so any readiness kind and descriptor is allowed; the parse must come back
  // without a single error.
  const ParsedSettings parsed = ParsePeerSettings(text, "DUMERA", {});
  // The streamed message is only evaluated when the assertion fails, that is when errors is not
  // empty, so front() always has an element to read.
  ASSERT_TRUE(parsed.errors.empty()) << parsed.errors.front().message;
  EXPECT_TRUE(parsed.section_found);
  EXPECT_EQ(parsed.settings.start_delay_ms, 250u);
  EXPECT_FALSE(parsed.settings.ack_start);
  // One below 4294967295, which the malformed cases refuse as "delay of forever", so this is the
  // top of the accepted range shown here.
  EXPECT_EQ(parsed.settings.stop_delay_ms, 4294967294u);
  EXPECT_FALSE(parsed.settings.ack_stop);  // the later [DUMERA] adds to the first
  // The quotes and the " ; not a comment" tail stay in the value. A ';' only starts a comment at
  // the beginning of a line, so text after a value is never cut.
  EXPECT_EQ(parsed.settings.work.command, "sh -c \"echo a; echo b\" ; not a comment");
}

// Three texts with nothing for TOLV: an empty one, one holding only another peer's section, and
// one of blank lines and a comment. Each gives section_found false and the full set of defaults,
// with no error.
TEST(PeerSettings, MissingSectionOrEmptyTextGivesDefaults) {
  for (const std::string_view text : {"", "[KARN]\nstart_delay_ms = 5\n", "\n\n; only\n"}) {
    SCOPED_TRACE(text);
    const ParsedSettings parsed = ParsePeerSettings(text, "TOLV", {});
    ASSERT_TRUE(parsed.errors.empty());
    EXPECT_FALSE(parsed.section_found);
    EXPECT_EQ(parsed.settings.start_delay_ms, 0u);
    EXPECT_TRUE(parsed.settings.ack_start);
    EXPECT_EQ(parsed.settings.stop_delay_ms, 0u);
    EXPECT_TRUE(parsed.settings.ack_stop);
    EXPECT_EQ(parsed.settings.work.command, "");
    EXPECT_EQ(parsed.settings.work.ready, ReadyBy::started);
    EXPECT_EQ(parsed.settings.work.output, "");
  }
}

// Each case gives a text, the 1-based line of its first error, a part of that error's message, and
// how many errors the text gives in all.
TEST(PeerSettings, MalformedFilesNameTheLine) {
  using namespace std::literals;
  struct Case {
    const char* name;
    std::string_view text;
    int line;
    const char* message_part;
    std::size_t count = 1;  // errors in all
  };
  // clang-format off
  const Case cases[] = {
      {"misspelt key", "[KARN]\nstart_dealy_ms=1\n", 2, "unknown key 'start_dealy_ms'"},
      {"word for a delay", "[KARN]\nstart_delay_ms = soon\n", 2, "whole number"},
      {"negative delay", "[KARN]\nstop_delay_ms=-5\n", 2, "whole number"},
      {"fraction", "[KARN]\nstop_delay_ms=1.5\n", 2, "whole number"},
      {"empty delay", "[KARN]\nstart_delay_ms=\n", 2, "whole number"},
      {"delay of forever", "[KARN]\nstop_delay_ms=4294967295\n", 2, "whole number"},
      {"huge delay", "[KARN]\nstop_delay_ms=99999999999999999999999\n", 2, "whole number"},
      {"1 for yes", "[KARN]\nack_start=1\n", 2, "yes or no"},
      {"maybe", "[karn]\nack_stop = maybe\n", 2, "yes or no"},
      {"unclosed header", "; c\n[KARN\nack_stop=no\n", 2, "section header"},
      {"empty header", "[]\n", 1, "section header"},
      {"no equals sign in another section", "[TOLV]\njust words\n", 2, "key = value"},
      {"no key", "[KARN]\n= 5\n", 2, "missing key"},
      {"lines counted across sections and CRLF",
       "[TOLV]\r\nbogus=1\r\n\r\n[KARN]\r\nack_stop=perhaps\r\n", 5, "yes or no"},
      {"unknown readiness", "[KARN]\ncommand = x\nready = soon\n", 3, "started, notify or fd:N"},
      {"readiness on a standard stream", "[KARN]\ncommand = x\nready = fd:2\n", 3, "fd:N"},
      {"readiness descriptor missing", "[KARN]\ncommand = x\nready = fd:\n", 3, "fd:N"},
      {"readiness descriptor signed", "[KARN]\ncommand = x\nready = fd:+4\n", 3, "fd:N"},
      {"readiness descriptor past the ceiling", "[KARN]\ncommand = x\nready = fd:1048576\n", 3,
       "fd:N"},
      {"readiness descriptor at the open-files limit", "[KARN]\ncommand = x\nready = fd:1024\n", 3,
       "'ready = fd:1024': descriptor 1024 is out of range, a program here gets descriptors below "
       "1024 (the open-files limit) in [KARN]"},
      {"empty output", "[KARN]\ncommand = x\noutput =\n", 3, "'output' needs a file name"},
      {"readiness without a command", "[KARN]\nready = notify\n", 2, "'ready' needs a 'command'"},
      {"output without a command, at its own line", "[KARN]\nack_stop = no\noutput = k.log\n", 3,
       "'output' needs a 'command'"},
      {"two keys that need a command, in line order", "[KARN]\noutput = k.log\nready = fd:4\n", 2,
       "'output' needs a 'command'", 2},
      // A peer with nothing to run would acknowledge and run nothing.
      {"empty command", "[KARN]\ncommand =\n", 2, "'command' needs a program to run in [KARN]"},
      {"blank command", "[KARN]\ncommand = \t \n", 2, "'command' needs a program"},
      {"command of an empty argument", "[KARN]\ncommand = \"\" x\n", 2,
       "'command' names no program: '\"\" x'"},
      {"empty command, then a key that needs one", "[KARN]\ncommand =\nready = notify\n", 2,
       "'command' needs a program"},
      // Would be cut short where the value is used as a C string.
      {"NUL in a value", "[KARN]\ncommand = sleep\0 1000\n"sv, 2,
       "a NUL byte in the value of 'command' in [KARN]"},
      {"NUL in a key", "[KARN]\nack\0_stop = no\n"sv, 2, "a NUL byte in a key in [KARN]"},
      // The last one would silently win.
      {"key given twice", "[KARN]\nack_stop = no\n; later\nACK_STOP = yes\n", 4,
       "'ACK_STOP' given twice in [KARN] (first at line 2)"},
      {"key given twice across two headers of the section",
       "[KARN]\ncommand = a\n[TOLV]\ncommand = b\n[karn]\ncommand = c\n", 6,
       "'command' given twice in [KARN] (first at line 2)"},
      {"saved as UTF-16", "\xFF\xFE[\0K\0A\0R\0N\0]\0"sv, 1, "UTF-16"},
      {"every mistake, each once", "[KARN]\nack_start = 1\nbogus\n[TOLV]\n[KARN]\nack_start=no\n", 2,
       "yes or no", 3},
  };
  // clang-format on
  SettingsRules rules;
  // A limit of 1024 makes fd:1024 an error with the full message checked below, while fd:1048576
  // is refused even without a limit ("past the ceiling"), and ReadsReadinessAndOutput accepts
  // fd:1048575 under default rules.
  rules.descriptor_limit = 1024;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ParsedSettings parsed = ParsePeerSettings(c.text, "KARN", rules);
    // The count is checked before the early continue, so a case that wrongly gives no error still
    // fails here.
    EXPECT_EQ(parsed.errors.size(), c.count);
    if (parsed.errors.empty()) continue;
    EXPECT_EQ(parsed.errors.front().line, c.line);
    EXPECT_NE(parsed.errors.front().message.find(c.message_part), std::string::npos)
        << parsed.errors.front().message;
    for (std::size_t i = 1; i < parsed.errors.size(); ++i) {
      EXPECT_LT(parsed.errors[i - 1].line, parsed.errors[i].line);
    }
  }
}

// Readiness values are read in any case ("Notify", "FD:"), and ready_fd stays -1 unless the kind
// is a descriptor. Keys may come in any order: here ready comes before command.
TEST(PeerSettings, ReadsReadinessAndOutput) {
  struct Case {
    const char* ready;
    ReadyBy by;
    int fd;
  };
  const Case cases[] = {
      {"started",    ReadyBy::started,    -1     },
      {"Notify",     ReadyBy::notify,     -1     },
      {"fd:3",       ReadyBy::descriptor, 3      },
      {"FD:1048575", ReadyBy::descriptor, 1048575},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ready);
    const std::string text = std::string("[KARN]\nready = ") + c.ready +
                             "\noutput = logs/karn out.log ; kept\ncommand = my-daemon -f\n";
    const ParsedSettings parsed = ParsePeerSettings(text, "KARN", {});
    ASSERT_TRUE(parsed.errors.empty()) << parsed.errors.front().message;
    EXPECT_EQ(parsed.settings.work.ready, c.by);
    EXPECT_EQ(parsed.settings.work.ready_fd, c.fd);
    EXPECT_EQ(parsed.settings.work.output, "logs/karn out.log ; kept");
    EXPECT_EQ(parsed.settings.work.command, "my-daemon -f");
  }
  // The highest descriptor below the open-files limit.
  SettingsRules limited;
  // The same limit as in the malformed cases, where fd:1024 is refused; one below it must pass.
  limited.descriptor_limit = 1024;
  const ParsedSettings highest =
      ParsePeerSettings("[KARN]\ncommand = x\nready = fd:1023\n", "KARN", limited);
  ASSERT_TRUE(highest.errors.empty()) << highest.errors.front().message;
  EXPECT_EQ(highest.settings.work.ready_fd, 1023);
}

// Where a program has no way to tell the peer it is ready (Windows), the
// relayed kinds are refused at their line; output stays.
TEST(PeerSettings, OnlyStartedWhereReadinessCannotBeRelayed) {
  for (const char* ready : {"notify", "fd:3"}) {
    SCOPED_TRACE(ready);
    const ParsedSettings parsed = ParsePeerSettings(
        std::string("[KARN]\ncommand = x\nready = ") + ready + "\n", "KARN", {false});
    ASSERT_EQ(parsed.errors.size(), 1u);
    EXPECT_EQ(parsed.errors.front().line, 3);
    EXPECT_EQ(parsed.errors.front().message,
              std::string("'ready = ") + ready +
                  "' is not available on this system (only 'started' is) "
                  "in [KARN]");
  }
  // Under the same rules 'started' and 'output' still parse, so only the relayed readiness kinds
  // are taken away.
  const ParsedSettings plain =
      ParsePeerSettings("[KARN]\ncommand = x\nready = started\noutput = k.log\n", "KARN", {false});
  ASSERT_TRUE(plain.errors.empty()) << plain.errors.front().message;
  EXPECT_EQ(plain.settings.work.output, "k.log");
}

// --- Identity and the parameter file on disk -------------------------------

// A log that keeps every line said to it, as "error: ...", "warning: ..." or
// "notice: ...", from whichever thread.
class LogRecord {
 public:
  // The sink added to the fan-out shares shared_ with this object. Lines can then be read back
  // here while the fan-out owns the sink that writes them.
  LogRecord() { fan_out_.Add(std::make_unique<Sink>(shared_)); }

  // What the tests hand to PlanPeer and RunPeer; each line said to it ends up in the shared list.
  LogFanOut& log() { return fan_out_; }

  // Returns a copy taken under the lock: a snapshot, while peer threads may still be calling Say.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->lines;
  }

 private:
  // The lines, and the mutex that guards them, kept in one place reached by both the sink and the
  // LogRecord.
  struct Shared {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  // Any severity other than error or warning is written with "notice: ", so the tests compare
  // whole prefixed lines.
  struct Sink final : PeerLog {
    explicit Sink(std::shared_ptr<Shared> s) : shared(std::move(s)) {}
    void Say(Severity severity, std::string_view message) override {
      const char* word = severity == Severity::error     ? "error: "
                         : severity == Severity::warning ? "warning: "
                                                         : "notice: ";
      // Say may be called from the peer's own threads as well as the test's, hence the lock around
      // the push.
      std::lock_guard lock(shared->mutex);
      shared->lines.push_back(word + std::string(message));
    }
    std::shared_ptr<Shared> shared;
  };
  // Declared before fan_out_, so shared_ is made first and the constructor body can hand it to the
  // sink.
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  LogFanOut fan_out_;
};

// Executable names are matched in any case, and the name may differ from the id's token:
// MoxGrenot.Exe is SALVOR. With a null file nothing is looked for and nothing is logged.
TEST(PlanPeer, KnowsThePeerByItsExecutableInAnyCase) {
  struct Case {
    const char* base_name;
    PeerId id;
  };
  const Case cases[] = {
      {"KARN.EXE",      PeerId::KARN  },
      {"karn.exe",      PeerId::KARN  },
      {"MoxGrenot.Exe", PeerId::SALVOR},
      {"MOXFUDLIN.EXE", PeerId::FUDLIN},
      {"MOXCOM.EXE",    PeerId::MOXCOM}
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base_name);
    LogRecord record;
    const auto plan = PlanPeer(c.base_name, nullptr, record.log());
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->self->id, c.id);
    EXPECT_TRUE(record.Lines().empty());  // no file given: nothing looked for
  }
}

TEST(PlanPeer, RefusesAnUnknownNameInOneLine) {
  // Refused: a bare token without .EXE, the id's token with .EXE (SALVOR.EXE, whose executable is
  // MOXGRENOT.EXE), a suffix after .EXE, the controller's own name, and the empty name.
  for (const char* name : {"moxpeer", "", "KARN", "SALVOR.EXE", "KARN.EXE.bak", "MOXCTRL.EXE"}) {
    SCOPED_TRACE(name);
    LogRecord record;
    EXPECT_FALSE(PlanPeer(name, nullptr, record.log()));
    const std::vector<std::string> lines = record.Lines();
    ASSERT_EQ(lines.size(), 1u);
    // Exactly one error line, which starts with the refused name in quotes, so even the empty name
    // shows as ''.
    EXPECT_TRUE(lines[0].starts_with("error: '" + std::string(name) + "'")) << lines[0];
    // The line lists the names that are accepted, checked here through one of them.
    EXPECT_NE(lines[0].find("MOXGRENOT.EXE"), std::string::npos) << lines[0];  // the real names
  }
}

TEST(OwnBaseName, DropsTheDirectory) {
  struct Case {
    const char* argv0;
    const char* base;
  };
  // Both '/' and '\' end a directory part. '..' parts are not resolved, since only the last part
  // is kept, and a null argv0 gives the empty name.
  const Case cases[] = {
      {"KARN.EXE",                                 "KARN.EXE"},
      {"/opt/x/MOX/GENERATOR/MOX/../MOX/KARN.EXE", "KARN.EXE"},
      {"..\\MOX\\TOLV.EXE",                        "TOLV.EXE"},
      {"./moxpeer",                                "moxpeer" },
      {nullptr,                                    ""        }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(OwnBaseName(c.argv0), c.base);
  }
}

// Members are made in declaration order, so dir_ exists before cwd_ is made with its path, and
// cwd_ is destroyed before dir_ is.
class PlanPeerFile : public ::testing::Test {
 protected:
  void Write(const std::string& name, const std::string& text) {
    // Binary mode writes the text byte for byte, so CRLF and odd bytes in a test's text reach the
    // file as they are.
    std::ofstream(dir_.path() / name, std::ios::binary) << text;
  }
  testing::ScopedTempDir dir_;
  testing::ScopedCurrentDir cwd_{dir_.path()};
};

TEST_F(PlanPeerFile, ReadsTheFileRelativeToTheCurrentDirectory) {
  // Two sections: the values under [MOXCOM] must not leak into TARVEX's plan. The relative name is
  // found because the current directory is dir_.
  Write("PORVIN.INI", "[MOXCOM]\nstart_delay_ms=1\n[TARVEX]\nstart_delay_ms=70\nack_stop=no\n");
  LogRecord record;
  const auto plan = PlanPeer("TARVEX.EXE", "PORVIN.INI", record.log());
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->settings.start_delay_ms, 70u);
  EXPECT_FALSE(plan->settings.ack_stop);
  EXPECT_TRUE(record.Lines().empty());
}

// A missing file or section keeps the stand-in that the demo and the tests
// rely on, but says so, naming the file and the section it looked for.
TEST_F(PlanPeerFile, StandInWithoutFileOrSectionSaysSo) {
  // The file has a [MOXCOM] section only, so asking it for KARN gives the "no section" case.
  Write("PORVIN.INI", "[MOXCOM]\nstart_delay_ms=1\n");
  struct Case {
    const char* name;
    const char* file;
    std::string line;
  };
  const Case cases[] = {
      {"no file",    "NOSUCH.INI",
       "warning: no parameter file 'NOSUCH.INI' in " + fs::current_path().string() +
           ": running as a stand-in with the defaults, no [KARN] section read, no program"},
      {"no section", "PORVIN.INI",
       "warning: PORVIN.INI has no [KARN] section: running as a stand-in with the defaults, no "
       "program"                                                                          },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogRecord record;
    const auto plan = PlanPeer("KARN.EXE", c.file, record.log());
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->settings.start_delay_ms, 0u);
    EXPECT_TRUE(plan->settings.ack_stop);
    EXPECT_EQ(plan->settings.work.command, "");
    EXPECT_EQ(record.Lines(), std::vector<std::string>{c.line});
  }
}

TEST_F(PlanPeerFile, MalformedFileGivesEveryMistakeWithFileAndLine) {
  Write("KARN.INI", "; demo\n[KARN]\nack_start = perhaps\ncomand = sleep 1\n");
  LogRecord record;
  EXPECT_FALSE(PlanPeer("KARN.EXE", "KARN.INI", record.log()));
  EXPECT_EQ(record.Lines(),
            (std::vector<std::string>{
                "error: KARN.INI:3: 'ack_start' needs yes or no, not 'perhaps' in [KARN]",
                "error: KARN.INI:4: unknown key 'comand' in [KARN]"}));
}

// The lines reach the output file too, once the file has named one, even
// when it is refused for another line: that is where an operator of the
// program looks.
TEST_F(PlanPeerFile, LinesGoToTheOutputFileWithTimeAndName) {
  Write("PORVIN.INI", "[TARVEX]\ncommand = x\noutput = tarvex.log\nready = sometime\n");
  std::ofstream(dir_.path() / "tarvex.log") << "the program's own line\n";
  LogRecord record;
  EXPECT_FALSE(PlanPeer("TARVEX.EXE", "PORVIN.INI", record.log()));
  std::ifstream log(dir_.path() / "tarvex.log");
  std::string first, second, rest;
  std::getline(log, first);
  std::getline(log, second);
  // Reads up to a NUL, which a text log lacks, so everything after the second line lands in
  // `rest`. Empty `rest` means exactly one line was appended.
  std::getline(log, rest, '\0');
  EXPECT_EQ(first, "the program's own line");
  EXPECT_EQ(rest, "");
  // "YYYY-MM-DD hh:mm:ss.mmm TARVEX: ..."
  ASSERT_GT(second.size(), 24u) << second;
  // The first four characters are the year's digits; the other checks place the '-', the blank
  // before the time, and the '.' before the milliseconds.
  EXPECT_TRUE(std::all_of(second.begin(), second.begin() + 4, ::isdigit)) << second;
  EXPECT_EQ(second[4], '-');
  EXPECT_EQ(second[10], ' ');
  EXPECT_EQ(second[19], '.');
  // 23 characters of time stamp, then a blank, the peer's token, and the same file:line message
  // that goes to the other logs.
  EXPECT_EQ(second.substr(23),
            " TARVEX: PORVIN.INI:4: 'ready' needs started, notify or fd:N (N from 3), not "
            "'sometime' in [TARVEX]");
}

// A parameter file is read whole whatever its size: below, at and above
// each size the reader offers room for at a time.
TEST_F(PlanPeerFile, FilesOfEverySizeAreReadWhole) {
  // Sizes of 0 and 1, one either side of 1024 and of 3072, and one far larger, so any chunked read
  // must join its pieces without loss or repeat.
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{1023}, std::size_t{1024}, std::size_t{1025},
        std::size_t{3072}, std::size_t{3073}, std::size_t{200000}}) {
    SCOPED_TRACE(size);
    std::string written(size, ' ');
    // 131 is odd, so over any 256 consecutive i the values of i * 131 % 256 take every byte value
    // once. For example i=1 gives 131 and i=2 gives 6. NUL and high bytes are therefore included,
    // checking a binary-clean read.
    for (std::size_t i = 0; i < size; ++i) written[i] = static_cast<char>(i * 131 % 256);
    Write("SIZE.INI", written);
    // The text starts non-empty, so the check below proves that ReadParameterFile appends to it
    // rather than replacing it.
    std::string text = "kept:";
    std::string error;
    // Starts true, so EXPECT_FALSE shows the call clears it for a file that exists.
    bool missing = true;
    ASSERT_TRUE(ReadParameterFile("SIZE.INI", text, error, missing)) << error;
    EXPECT_FALSE(missing);
    EXPECT_EQ(text.size(), 5 + size);
    EXPECT_TRUE(text == "kept:" + written);
  }
}

TEST_F(PlanPeerFile, UnreadableFileIsRefused) {
  fs::create_directory(dir_.path() / "DIR.INI");
  LogRecord record;
  EXPECT_FALSE(PlanPeer("KARN.EXE", "DIR.INI", record.log()));
  const std::vector<std::string> lines = record.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("error: DIR.INI: cannot read")) << lines[0];
}

// --- The order of the named objects ----------------------------------------

// Records every call, from whichever thread makes it. The look at the stop
// event when the peer opens it answers `pending`. The wait for the stop
// request records itself and answers `stop` only once a call starting with
// `stop_after` has been made (at once when empty), so that the request
// comes at a chosen point of the run; it gives up after 5 s.
class RecordingPeerObjects final : public PeerObjects {
 public:
  // False makes OpenEvent return a null handle, as when the peer was started by hand and no start
  // event was made.
  bool start_event_exists = true;
  // True makes HoldMutex return handle 0, which RunPeer treats as a failure.
  bool mutex_fails = false;
  bool already_held = false;  // another process holds the mutex
  // The answer of a look at the stop event with a finite timeout, given at once with no blocking.
  ResetWait pending = ResetWait::timed_out;
  // The answer of the wait with kInfinite once it is let go; the wait answers failed instead if 5
  // s pass first or the object is closing.
  ResetWait stop = ResetWait::reset;
  // A prefix matched against every recorded call, including those made before the wait began.
  // "never" matches no call these fakes record, so the wait runs its 5 s.
  std::string stop_after;

  std::vector<std::string> Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // The records published, in order (kept apart from the calls).
  std::vector<PeerRecord> Records() {
    std::lock_guard lock(mutex_);
    return records_;
  }
  bool PublishRecord(const char* name, std::string_view text) override {
    // Each published text must parse as a PeerRecord under a name containing "_MTX". Only texts
    // that parse are kept, and the call reports success in every case.
    std::optional<PeerRecord> record = ParsePeerRecord(text);
    EXPECT_TRUE(record) << text;
    EXPECT_NE(std::string_view(name).find("_MTX"), std::string_view::npos) << name;
    std::lock_guard lock(mutex_);
    if (record) records_.push_back(*record);
    return true;
  }

  // A peer whose program ends by itself leaves its wait for the stop
  // request behind: it is woken, and waited for, here.
  ~RecordingPeerObjects() override {
    // Sets closing_ and wakes a thread still inside WaitUntilReset. It then waits until waiting_
    // is 0, so no such thread touches the members after they are destroyed.
    std::unique_lock lock(mutex_);
    closing_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return waiting_ == 0; });
  }

  MutexHandle HoldMutex(const char* name, bool* held) override {
    // `held` reports another holder only when the mutex itself did not fail, so a failure never
    // also reads as "already held".
    if (held != nullptr) *held = already_held && !mutex_fails;
    Record(std::string("HoldMutex ") + name +
           (mutex_fails    ? " -> null"
            : already_held ? " -> already held"
                           : ""));
    // Handle 1 for every success, which is why the calls show "ReleaseMutex m1".
    return MutexHandle{mutex_fails ? 0u : 1u};
  }
  void ReleaseMutex(MutexHandle mutex) override {
    Record("ReleaseMutex m" + std::to_string(mutex.value));
  }
  EventHandle CreateOrOpenEvent(const char* name, bool manual_reset,
                                bool initially_signalled) override {
    // One counter numbers the handles of both CreateOrOpenEvent and OpenEvent from 1. The stop
    // event, made first, is e1 and the start event e2.
    const EventHandle h{++events_};
    Record(std::string("CreateOrOpenEvent ") + name + " manual=" + (manual_reset ? "1" : "0") +
           " signalled=" + (initially_signalled ? "1" : "0") + " -> e" + std::to_string(h.value));
    return h;
  }
  EventHandle OpenEvent(const char* name) override {
    // A null start event does not use up a number, so a later event would still get e2.
    const EventHandle h{start_event_exists ? ++events_ : 0u};
    Record(std::string("OpenEvent ") + name + " -> " +
           (h ? "e" + std::to_string(h.value) : "null"));
    return h;
  }
  bool SetEvent(EventHandle e) override {
    Record("SetEvent e" + std::to_string(e.value));
    return true;
  }
  void CloseEvent(EventHandle e) override { Record("CloseEvent e" + std::to_string(e.value)); }
  ResetWait WaitUntilReset(EventHandle e, std::uint32_t timeout_ms) override {
    ResetWait r = pending;
    // Only the endless wait blocks. It counts itself in waiting_ so that the destructor can wait
    // for it to leave.
    if (timeout_ms == kInfinite) {
      std::unique_lock lock(mutex_);
      ++waiting_;
      const bool came = changed_.wait_for(lock, std::chrono::seconds(5), [&] {
        return closing_ || stop_after.empty() ||
               std::any_of(calls_.begin(), calls_.end(),
                           [&](const std::string& c) { return c.starts_with(stop_after); });
      });
      // A closing object or a 5 s give-up both turn into failed, whatever `stop` says.
      r = came && !closing_ ? stop : ResetWait::failed;
      // On closing the wait returns without recording itself: the peer's run is over and its call
      // list is already compared.
      if (closing_) {
        --waiting_;
        changed_.notify_all();
        return r;
      }
      --waiting_;
    }
    // The wait is recorded when it returns, not when it starts. That is why the expected lists
    // show "WaitUntilReset e1 forever" after calls made before it was let go.
    Record("WaitUntilReset e" + std::to_string(e.value) + " " +
           (timeout_ms == kInfinite ? "forever" : std::to_string(timeout_ms)) + " -> " +
           (r == ResetWait::reset       ? "reset"
            : r == ResetWait::timed_out ? "timed_out"
                                        : "failed"));
    return r;
  }

 private:
  // Notifies after the lock is released; a blocked WaitUntilReset then re-checks its predicate
  // against the new call.
  void Record(std::string call) {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(std::move(call));
    }
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  std::vector<PeerRecord> records_;
  std::uintptr_t events_ = 0;
  // How many threads are inside the endless wait; the destructor waits for it to reach 0.
  int waiting_ = 0;
  bool closing_ = false;
};

TEST(RunPeer, KeepsTheHandshakeInOrder) {
  struct Case {
    const char* name;
    PeerSettings settings;
    bool start_event_exists;
    ResetWait pending;
    ResetWait stop;
    const char* stop_after;
    int exit_code;
    std::vector<std::string> calls;
  };
  const PeerSettings defaults;
  PeerSettings slow_start;
  slow_start.start_delay_ms = 250;
  PeerSettings endless_start;
  endless_start.start_delay_ms = 60000;
  PeerSettings silent_start;
  silent_start.ack_start = false;
  PeerSettings silent_stop;
  silent_stop.ack_stop = false;
  // The stop event is made manual-reset and initially signalled, and as the first event it gets
  // handle e1.
  const std::string open_stop = "CreateOrOpenEvent StopMoxKarnEvent manual=1 signalled=1 -> e1";
  // A zero-timeout look that times out: no stop request is pending, so the start goes on.
  const std::string not_pending = "WaitUntilReset e1 0 -> timed_out";

  // In each case that acknowledges the stop, "ReleaseMutex m1" comes before "SetEvent e1". With a
  // 60 s start delay and stop_after "OpenEvent", the stop comes during the delay: SetEvent e2
  // never happens, and e2 is closed only after the wait. With ack_start false, the start event is
  // not opened at all.
  const Case cases[] = {
      {"defaults",
       defaults,      true,
       ResetWait::timed_out,
       ResetWait::reset,
       "CloseEvent e2", 0,
       {"HoldMutex MOXPRG_MTX", open_stop, not_pending, "OpenEvent StartMoxKarnEvent -> e2",
        "SetEvent e2", "CloseEvent e2", "WaitUntilReset e1 forever -> reset", "ReleaseMutex m1",
        "SetEvent e1"}                                                                           },
      {"start delay passes before the start event is set",
       slow_start,    true,
       ResetWait::timed_out,
       ResetWait::reset,
       "CloseEvent e2", 0,
       {"HoldMutex MOXPRG_MTX", open_stop, not_pending, "OpenEvent StartMoxKarnEvent -> e2",
        "SetEvent e2", "CloseEvent e2", "WaitUntilReset e1 forever -> reset", "ReleaseMutex m1",
        "SetEvent e1"}                                                                           },
      {"stop request during the start delay cuts it short",
       endless_start, true,
       ResetWait::timed_out,
       ResetWait::reset,
       "OpenEvent",     0,
       {"HoldMutex MOXPRG_MTX", open_stop, not_pending, "OpenEvent StartMoxKarnEvent -> e2",
        "WaitUntilReset e1 forever -> reset", "CloseEvent e2", "ReleaseMutex m1", "SetEvent e1"} },
      {"started by hand: no start event",
       slow_start,    false,
       ResetWait::timed_out,
       ResetWait::reset,
       "OpenEvent",     0,
       {"HoldMutex MOXPRG_MTX", open_stop, not_pending, "OpenEvent StartMoxKarnEvent -> null",
        "WaitUntilReset e1 forever -> reset", "ReleaseMutex m1", "SetEvent e1"}                  },
      {"ack_start no",
       silent_start,  true,
       ResetWait::timed_out,
       ResetWait::reset,
       "",              0,
       {"HoldMutex MOXPRG_MTX", open_stop, not_pending, "WaitUntilReset e1 forever -> reset",
        "ReleaseMutex m1", "SetEvent e1"}                                                        },
      {"ack_stop no",
       silent_stop,   true,
       ResetWait::timed_out,
       ResetWait::reset,
       "CloseEvent e2", 0,
       {"HoldMutex MOXPRG_MTX", open_stop, not_pending, "OpenEvent StartMoxKarnEvent -> e2",
        "SetEvent e2", "CloseEvent e2", "WaitUntilReset e1 forever -> reset", "ReleaseMutex m1"} },
      {"the stop wait fails",
       defaults,      true,
       ResetWait::timed_out,
       ResetWait::failed,
       "CloseEvent e2", 1,
       {"HoldMutex MOXPRG_MTX", open_stop, not_pending, "OpenEvent StartMoxKarnEvent -> e2",
        "SetEvent e2", "CloseEvent e2", "WaitUntilReset e1 forever -> failed", "ReleaseMutex m1"}},
 // A stop issued while the peer was still being launched: answered at
  // once, nothing started, the mutex let go before the acknowledgement.
      {"pending stop request",
       defaults,      true,
       ResetWait::reset,
       ResetWait::reset,
       "",              0,
       {"HoldMutex MOXPRG_MTX", open_stop, "WaitUntilReset e1 0 -> reset", "ReleaseMutex m1",
        "SetEvent e1"}                                                                           },
      {"pending stop request, ack_stop no",
       silent_stop,   true,
       ResetWait::reset,
       ResetWait::reset,
       "",              0,
       {"HoldMutex MOXPRG_MTX", open_stop, "WaitUntilReset e1 0 -> reset", "ReleaseMutex m1"}    },
      {"the look at the stop event fails",
       defaults,      true,
       ResetWait::failed,
       ResetWait::reset,
       "",              1,
       {"HoldMutex MOXPRG_MTX", open_stop, "WaitUntilReset e1 0 -> failed", "ReleaseMutex m1"}   },
  };
  // A new fake and log for each case, so calls, records and lines never carry over between cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingPeerObjects objects;
    objects.start_event_exists = c.start_event_exists;
    objects.pending = c.pending;
    objects.stop = c.stop;
    objects.stop_after = c.stop_after;
    LogRecord record;
    // KARN's entry gives the object names seen in the calls: MOXPRG_MTX, StopMoxKarnEvent and
    // StartMoxKarnEvent.
    const PeerPlan plan{&peer(PeerId::KARN), c.settings};
    const auto start = steady_clock::now();
    EXPECT_EQ(RunPeer(plan, objects, record.log()), c.exit_code);
    EXPECT_EQ(objects.Calls(), c.calls);
    const std::vector<std::string> lines = record.Lines();
    // A failing run (exit 1) says exactly one line beginning "error: cannot ". A stop pending at
    // launch gives one notice, and every other case says nothing.
    if (c.exit_code != 0) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].starts_with("error: cannot ")) << lines[0];
    } else if (c.pending == ResetWait::reset) {
      EXPECT_EQ(lines, std::vector<std::string>{"notice: a stop was requested while this peer was "
                                                "being launched: answered, nothing run"});
    } else {
      EXPECT_TRUE(lines.empty()) << lines.front();
    }
    EXPECT_LT(steady_clock::now() - start, milliseconds(5000));  // the 60 s delay was cut short
  }
}

TEST(RunPeer, NoMutexMeansNoRun) {
  // FUDLIN's mutex comes back null: exit 1 after that single call, with no event touched and no
  // release of a mutex never held.
  RecordingPeerObjects objects;
  objects.mutex_fails = true;
  LogRecord record;
  EXPECT_EQ(RunPeer(PeerPlan{&peer(PeerId::FUDLIN), {}}, objects, record.log()), 1);
  EXPECT_EQ(objects.Calls(), std::vector<std::string>{"HoldMutex FUDLIN_MTX -> null"});
  EXPECT_EQ(record.Lines(), std::vector<std::string>{"error: cannot hold mutex FUDLIN_MTX"});
}

// Of two copies of a peer started at once, the one that finds its mutex
// already held lets go of it and ends: it sets, resets and opens no event
// (a stop request pending for the other copy is not its to answer) and
// starts no program.
TEST(RunPeer, SecondCopyEndsTouchingNothing) {
  // The program would create `ran`. Its absence in both cases, including one with a stop pending
  // for the first copy, shows that the second copy starts nothing.
  testing::ScopedTempDir dir;
  const fs::path ran = dir.path() / "ran";
  for (const ResetWait pending : {ResetWait::timed_out, ResetWait::reset}) {
    SCOPED_TRACE(pending == ResetWait::reset ? "stop pending for the first copy" : "running");
    RecordingPeerObjects objects;
    objects.already_held = true;
    objects.pending = pending;
    PeerSettings settings;
    settings.work.command = "touch '" + ran.string() + "'";
    LogRecord record;
    EXPECT_EQ(RunPeer(PeerPlan{&peer(PeerId::TARVEX), settings}, objects, record.log()),
              kExitAlreadyRunning);
    // The handle is still let go, although another process holds the mutex, and nothing else is
    // called.
    EXPECT_EQ(objects.Calls(), (std::vector<std::string>{"HoldMutex TARVEX_MTX -> already held",
                                                         "ReleaseMutex m1"}));
    EXPECT_EQ(record.Lines(),
              std::vector<std::string>{"warning: already running: another process holds "
                                       "TARVEX_MTX; this copy ends and runs nothing"});
    EXPECT_FALSE(fs::exists(ran));
  }
}

// What the peer says about its program's end, and about a stop that came
// before the program was ready.
TEST(RunPeer, SaysHowItsProgramEnded) {
  // Each case names the readiness kind and, through stop_after, when the stop request comes; the
  // peer must log exactly one line about its program's end.
  struct Case {
    const char* name;
    std::string command;
    ReadyBy ready;
    const char* stop_after;  // "": the stop request never comes
    std::string line;
  };
  const Case cases[] = {
      {"exit status",                 "sh -c \"exit 3\"",     ReadyBy::started,    "",
       "warning: its program 'sh -c \"exit 3\"' exited with status 3; the peer ends with it"},
      {"signal",                      "sh -c \"kill -9 $$\"", ReadyBy::started,    "",
       "warning: its program 'sh -c \"kill -9 $$\"' was ended by signal 9 (SIGKILL); the peer "
       "ends with it"                                                                       },
      {"ended before it was ready",   "true",                 ReadyBy::descriptor, "",
       "warning: its program 'true' exited with status 0 before it said it was ready (ready = "
       "fd:3): the start is not acknowledged, the peer ends with it"                        },
      {"stopped before it was ready", "sleep 1000",           ReadyBy::notify,     "OpenEvent",
       "notice: a stop came before its program 'sleep 1000' said it was ready (ready = notify): "
       "stopping it"                                                                        },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingPeerObjects objects;
    // Never, within the test: the wait gives up after 5 s.
    objects.stop_after = *c.stop_after == '\0' ? "never" : c.stop_after;
    PeerSettings settings;
    settings.work.command = c.command;
    settings.work.ready = c.ready;
    // Descriptor readiness needs a number, here 3, and the others keep -1 as the parser leaves
    // them.
    settings.work.ready_fd = c.ready == ReadyBy::descriptor ? 3 : -1;
    LogRecord record;
    // The peer exits 0 in each case, whether the program exited non-zero, was killed, or was
    // stopped before it was ready.
    EXPECT_EQ(RunPeer(PeerPlan{&peer(PeerId::KARN), settings}, objects, record.log()), 0);
    EXPECT_EQ(record.Lines(), std::vector<std::string>{c.line});
  }
}

// With a settle time a program that ends at once is not a started one: the
// start event stays unset. One that still runs then is ready. What the peer
// published follows it, and says ended before the mutex goes.
TEST(RunPeer, SettleTimeWantsTheProgramStillRunning) {
  // settle_ms is the time the program must still be running, after 'ready = started', before the
  // start is acknowledged.
  struct Case {
    const char* name;
    std::string command;
    std::uint32_t settle_ms;
    const char* stop_after;
    bool acknowledged;
    const char* readiness;  // in the last record
    const char* last_exit;
    const char* end;
  };
  // "exit 3" ends long before the 60000 ms settle time, so e2 is never set. "sleep 1000" outlives
  // 20 ms, so e2 is set once, and that SetEvent lets the stop come, which ends it by SIGTERM.
  const Case cases[] = {
      {"ends within the settle time", "sh -c \"exit 3\"", 60000, "",         false, "waiting",
       "exited with status 3",             "its program ended before it was ready"},
      {"still runs after it",         "sleep 1000",       20,    "SetEvent", true,  "ready",
       "was ended by signal 15 (SIGTERM)", "stopped on request"                   },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingPeerObjects objects;
    objects.stop_after = *c.stop_after == '\0' ? "never" : c.stop_after;
    PeerSettings settings;
    settings.work.command = c.command;
    settings.settle_ms = c.settle_ms;
    LogRecord log;
    const auto begun = steady_clock::now();
    EXPECT_EQ(RunPeer(PeerPlan{&peer(PeerId::KARN), settings}, objects, log.log()), 0);
    // A program that ends at once ends the peer at once, not after 60 s.
    EXPECT_LT(steady_clock::now() - begun, std::chrono::seconds(30));
    const std::vector<std::string> calls = objects.Calls();
    // Counts sets of the start event e2; the stop event's acknowledgement is e1 and is not
    // counted.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "SetEvent e2"), c.acknowledged ? 1 : 0)
        << ::testing::PrintToString(calls);
    const std::vector<PeerRecord> records = objects.Records();
    // At least three records: the first still waiting, one with the running program's pid and
    // command, and a last one that says ended with pid 0.
    ASSERT_GE(records.size(), 3u);
    EXPECT_FALSE(records.front().ended);
    EXPECT_EQ(records.front().readiness, "waiting");
    EXPECT_GT(records[1].program_pid, 0);
    EXPECT_EQ(records[1].command, c.command);
    const PeerRecord& last = records.back();
    EXPECT_TRUE(last.ended);
    EXPECT_EQ(last.end, c.end);
    EXPECT_EQ(last.readiness, c.readiness);
    EXPECT_EQ(last.last_exit, c.last_exit);
    EXPECT_EQ(last.program_pid, 0);
    EXPECT_EQ(last.ready_by, "started, settle_ms = " + std::to_string(c.settle_ms));
  }
}

TEST(RunPeer, StopDelayPassesBeforeTheMutexGoes) {
  // TOLV with a 200 ms stop delay, and stop_after empty, so the stop request comes at once.
  RecordingPeerObjects objects;
  PeerSettings settings;
  settings.stop_delay_ms = 200;
  LogRecord record;
  const auto start = steady_clock::now();
  EXPECT_EQ(RunPeer(PeerPlan{&peer(PeerId::TOLV), settings}, objects, record.log()), 0);
  // The run takes at least the delay, and the last call is still the acknowledgement, so the delay
  // passes before it.
  EXPECT_GE(steady_clock::now() - start, milliseconds(200));
  EXPECT_EQ(objects.Calls().back(), "SetEvent e1");
}

// --- The program a peer runs -----------------------------------------------

// True once `pid` has ended: gone, or a zombie nobody reaped.
bool Ended(pid_t pid) {
  // A missing stat file means the process has gone. Otherwise the state letter is two characters
  // after the last ')', found from the right because the command name inside the parentheses may
  // hold ')' itself.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

// Waits up to 5 s for the program under test to write `file`.
void AwaitFile(const fs::path& file) {
  // Polls 500 times, 10 ms apart, for a non-empty file. On time-out it returns quietly and leaves
  // the failure to the reads that follow.
  std::error_code ec;
  for (int i = 0; i < 500; ++i) {
    const auto size = fs::file_size(file, ec);
    if (!ec && size > 0) return;
    std::this_thread::sleep_for(milliseconds(10));
  }
}

std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A WorkPlan with only the command set; readiness and output keep their defaults.
WorkPlan Command(std::string command) {
  WorkPlan work;
  work.command = std::move(command);
  return work;
}

class ChildProcessTest : public ::testing::Test {
 protected:
  // Wires the ready and ended callbacks to the fixture's promises, so each child may report each
  // of them at most once.
  std::unique_ptr<ChildProcess> Start(const WorkPlan& work) {
    std::string error;
    auto child = ChildProcess::Start(
        work, {.ready = [this] { ready_.set_value(); }, .ended = [this] { ended_.set_value(); }},
        error);
    // EXPECT, not ASSERT, so a failed start returns null and the caller's own checks report it.
    EXPECT_TRUE(child) << error;
    return child;
  }
  std::unique_ptr<ChildProcess> Start(const std::string& command) {
    return Start(Command(command));
  }
  bool EndReported(milliseconds within) {
    return ended_future_.wait_for(within) == std::future_status::ready;
  }
  bool ReadyReported(milliseconds within) {
    return ready_future_.wait_for(within) == std::future_status::ready;
  }

  testing::ScopedTempDir dir_;
  std::promise<void> ended_;
  std::future<void> ended_future_ = ended_.get_future();
  std::promise<void> ready_;
  std::future<void> ready_future_ = ready_.get_future();
};

TEST_F(ChildProcessTest, ReportsAProgramThatEndsByItself) {
  auto child = Start("true");
  EXPECT_TRUE(EndReported(milliseconds(5000)));
}

TEST_F(ChildProcessTest, StopEndsTheProgramAndWhatItStarted) {
  const fs::path pids = dir_.path() / "pids";
  // The shell starts sleep in the background, writes its own pid and the background pid, and then
  // waits, so the program has a child of its own.
  auto child = Start("sh -c \"sleep 1000 & echo $$ $! > '" + pids.string() + "'; wait\"");
  AwaitFile(pids);
  pid_t shell = 0, helper = 0;
  std::ifstream(pids) >> shell >> helper;
  ASSERT_GT(shell, 0);
  ASSERT_GT(helper, 0);
  ASSERT_FALSE(Ended(helper));

  const auto start = steady_clock::now();
  EXPECT_EQ(child->Stop(kChildStopGrace), std::nullopt);
  // Well under five seconds: the stop ended everything before any escalation. The helper is then
  // polled for up to 5 s, since its end may trail the shell's.
  EXPECT_LT(steady_clock::now() - start, milliseconds(5000));  // SIGTERM did it, not SIGKILL
  EXPECT_TRUE(EndReported(milliseconds(5000)));
  EXPECT_TRUE(Ended(shell));
  for (int i = 0; i < 500 && !Ended(helper); ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_TRUE(Ended(helper));
  if (!Ended(helper)) ::kill(helper, SIGKILL);  // it would hold the test's output open
}

// A helper that ignores SIGTERM is not left behind when its program obeys.
TEST_F(ChildProcessTest, StopSweepsTheProgramsGroup) {
  const fs::path pid_file = dir_.path() / "pid";
  // The inner shell ignores TERM and then execs sleep. An ignored signal stays ignored across
  // exec, so the helper outlives a SIGTERM that its parent obeys.
  std::string command = R"(sh -c "sh -c 'trap \"\" TERM; echo $$ > PID; exec sleep 1000' & wait")";
  // PID stands for the pid file's path; it is swapped in after the raw string is built, to avoid
  // quoting it inside three levels of quotes.
  command.replace(command.find("PID"), 3, pid_file.string());
  auto child = Start(command);
  AwaitFile(pid_file);
  pid_t helper = 0;
  std::ifstream(pid_file) >> helper;
  ASSERT_GT(helper, 0);
  EXPECT_EQ(child->Stop(kChildStopGrace), std::nullopt);
  for (int i = 0; i < 500 && !Ended(helper); ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_TRUE(Ended(helper));
  if (!Ended(helper)) ::kill(helper, SIGKILL);
}

TEST_F(ChildProcessTest, ForcesAProgramThatIgnoresTheRequest) {
  const fs::path pid_file = dir_.path() / "pid";
  auto child =
      Start("sh -c \"trap '' TERM; echo $$ > '" + pid_file.string() + "'; exec sleep 1000\"");
  AwaitFile(pid_file);
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  const auto start = steady_clock::now();
  // A 300 ms grace against a program that ignores TERM: the stop takes at least that grace, then
  // forces the end well within 5 s.
  EXPECT_EQ(child->Stop(milliseconds(300)), std::nullopt);
  const auto took = steady_clock::now() - start;
  EXPECT_GE(took, milliseconds(300));
  EXPECT_LT(took, milliseconds(5000));
  EXPECT_TRUE(EndReported(milliseconds(5000)));
  EXPECT_TRUE(Ended(pid));
}

// What the program finds: its arguments, its own process group, default
// signals with none blocked (the peer blocks its stop signals), the null
// device as standard input, and no other descriptor of the peer's.
TEST_F(ChildProcessTest, ProgramStartsClean) {
  // Inheritable on purpose, and numbered above what the shell uses itself.
  const int null_device = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // F_DUPFD gives a copy numbered 50 or above, and the copy does not have close-on-exec. Only the
  // peer's own handling can keep it from the program.
  const int stray = ::fcntl(null_device, F_DUPFD, 50);
  ::close(null_device);
  ASSERT_GE(stray, 50);
  // SIGTERM is blocked in this thread around Start, and the previous mask is restored right after.
  // The program must still report nothing blocked.
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  const fs::path out = dir_.path() / "out";
  // The program writes seven lines: its two arguments in brackets, its open descriptors, its
  // blocked and ignored masks, field 5 of its stat (the process group), its own pid, and what its
  // standard input points to.
  std::string command =
      R"(sh -c "{ printf '[%s]' \"$1\" \"$2\"; echo; echo \" $(ls /proc/$$/fd | tr '\n' ' ')\"; )"
      R"(while read -r l; do case $l in SigBlk*|SigIgn*) echo \"$l\";; esac; done < /proc/$$/status; )"
      R"(cut -d' ' -f5 /proc/$$/stat; echo $$; )"
      R"(readlink /proc/$$/fd/0; } > 'OUT'" sh "a b" c)";
  // OUT stands for the output path, replaced after the raw string is built.
  command.replace(command.find("OUT"), 3, out.string());
  // The shell reads its own masks with builtins: while it waits for a
  // command it runs, it blocks every signal for a moment, which a grep of
  // its status could catch.
  auto child = Start(command);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_TRUE(EndReported(milliseconds(5000)));
  ::close(stray);
  std::istringstream text(ReadAll(out));
  std::vector<std::string> lines;
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 7u) << text.str();
  EXPECT_EQ(lines[0], "[a b][c]");
  // The descriptor list starts with a blank and each number is followed by one, so " N " matches
  // only the whole number of the stray descriptor.
  EXPECT_EQ(lines[1].find(" " + std::to_string(stray) + " "), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2], "SigBlk:\t0000000000000000");
  EXPECT_EQ(lines[3], "SigIgn:\t0000000000000000");
  // Equal when the program's process group id is its own pid, i.e. it leads a group of its own.
  EXPECT_EQ(lines[4], lines[5]);  // leads its own process group
  EXPECT_EQ(lines[6], "/dev/null");
}

TEST_F(ChildProcessTest, OutputIsAppendedWithBothStreamsInOrder) {
  const fs::path log = dir_.path() / "work.log";
  // Standard output and standard error both go to the one file. The order one, two, three shows
  // they share a single stream in write order.
  WorkPlan work = Command("sh -c \"echo one; echo two >&2; echo three\"");
  work.output = log.string();
  // Two runs into the same file; the expected text holds both runs in full, so the file is
  // appended to, never truncated.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    std::string error;
    std::promise<void> ended;
    auto child =
        ChildProcess::Start(work, {.ready = [] {}, .ended = [&] { ended.set_value(); }}, error);
    ASSERT_TRUE(child) << error;
    ASSERT_EQ(ended.get_future().wait_for(milliseconds(5000)), std::future_status::ready);
  }
  EXPECT_EQ(ReadAll(log), "one\ntwo\nthree\none\ntwo\nthree\n");
  EXPECT_EQ(fs::status(log).permissions(), fs::perms(0640));
}

TEST_F(ChildProcessTest, OutputFileThatCannotBeOpenedIsAnError) {
  WorkPlan work = Command("true");
  // A file under a directory that does not exist cannot be opened, so Start returns null with the
  // path in its error.
  work.output = (dir_.path() / "no-such-dir" / "work.log").string();
  std::string error;
  EXPECT_FALSE(ChildProcess::Start(work, {.ready = [] {}, .ended = [] {}}, error));
  EXPECT_NE(error.find("cannot open output '" + work.output + "'"), std::string::npos) << error;
}

TEST_F(ChildProcessTest, ReadinessByDescriptorWaitsForTheNewline) {
  const fs::path go = dir_.path() / "go";
  // The program writes "partial" without a newline to descriptor 7 and waits for the `go` file.
  // Only then does it write the newline and exec sleep.
  WorkPlan work = Command("sh -c \"printf partial >&7; while [ ! -e '" + go.string() +
                          "' ]; do sleep 0.01; done; echo >&7; exec sleep 1000\"");
  work.ready = ReadyBy::descriptor;
  work.ready_fd = 7;
  auto child = Start(work);
  // 300 ms without a report while only "partial" has been written.
  EXPECT_FALSE(ReadyReported(milliseconds(300)));  // no newline yet
  std::ofstream(go) << "";
  EXPECT_TRUE(ReadyReported(milliseconds(5000)));
  EXPECT_EQ(child->Stop(kChildStopGrace), std::nullopt);
}

TEST_F(ChildProcessTest, ReadinessByNotifyReachesTheProgramOnly) {
  const fs::path env = dir_.path() / "env";
  WorkPlan work =
      Command("sh -c \"echo $NOTIFY_SOCKET > '" + env.string() + "'; exec sleep 1000\"");
  work.ready = ReadyBy::notify;
  ::unsetenv("NOTIFY_SOCKET");
  auto child = Start(work);
  AwaitFile(env);
  std::string address;
  std::ifstream(env) >> address;
  // An address starting with '/' is the path form, which the notify channel here used without
  // being told a form.
  EXPECT_TRUE(address.starts_with("/")) << address;
  EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);  // the program's alone
  EXPECT_EQ(child->Stop(kChildStopGrace), std::nullopt);
}

TEST(ChildProcess, ProgramThatCannotRunIsAnError) {
  testing::ScopedTempDir dir;
  const fs::path not_executable = dir.path() / "plain.txt";
  std::ofstream(not_executable) << "#!/bin/sh\n";
  fs::permissions(not_executable, fs::perms(0644));
  struct Case {
    const char* command;
    const char* error_part;
  };
  const Case cases[] = {
      {"/nonexistent/program --flag",      "cannot run '/nonexistent/program'"            },
      {"no-such-program-in-path-anywhere", "cannot run 'no-such-program-in-path-anywhere'"},
      {not_executable.c_str(),             "Permission denied"                            },
      {"   ",                              "empty command"                                },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    std::string error;
    EXPECT_FALSE(ChildProcess::Start(Command(c.command), {.ready = [] {}, .ended = [] {}}, error));
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
  }
}

// The usual wrapper of a notifying daemon: a short-lived helper says READY=1
// and has ended, reaped by the shell, before the program is exec'd. Its
// word must count every time.
TEST(ChildProcess, NotifyWrapperNeverLosesReadiness) {
  // The program runs as a wrapper: the notify helper runs and is reaped by the shell, and then the
  // shell execs sleep. One hundred starts must each report ready.
  WorkPlan work =
      Command(std::string("sh -c \"'") + NOTIFY_PROGRAM_PATH + "' 0 once; exec sleep 1000\"");
  work.ready = ReadyBy::notify;
  int lost = 0;
  for (int round = 0; round < 100; ++round) {
    std::promise<void> ready;
    std::string error;
    auto child =
        ChildProcess::Start(work, {.ready = [&] { ready.set_value(); }, .ended = [] {}}, error);
    ASSERT_TRUE(child) << error;
    if (ready.get_future().wait_for(milliseconds(5000)) != std::future_status::ready) ++lost;
    EXPECT_EQ(child->Stop(kChildStopGrace), std::nullopt);
  }
  EXPECT_EQ(lost, 0) << "of 100 starts";
}

// With `ready = started` or `fd:N` the program must not notify an outer
// supervisor through an inherited NOTIFY_SOCKET.
TEST_F(ChildProcessTest, InheritedNotifySocketIsRemoved) {
  // Both kinds that do not use notify must remove the variable from the program's environment.
  struct Case {
    const char* name;
    ReadyBy ready;
  };
  const Case cases[] = {
      {"started",    ReadyBy::started   },
      {"descriptor", ReadyBy::descriptor},
  };
  ::setenv("NOTIFY_SOCKET", "/run/outer-supervisor/notify", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path seen = dir_.path() / (std::string(c.name) + ".env");
    // ${NOTIFY_SOCKET-unset} prints "unset" only when the variable is absent, not when it is
    // empty.
    WorkPlan work = Command("sh -c \"echo ${NOTIFY_SOCKET-unset} > '" + seen.string() + "'\"");
    work.ready = c.ready;
    work.ready_fd = c.ready == ReadyBy::descriptor ? 3 : -1;
    std::string error;
    std::promise<void> ended;
    auto child =
        ChildProcess::Start(work, {.ready = [] {}, .ended = [&] { ended.set_value(); }}, error);
    ASSERT_TRUE(child) << error;
    ASSERT_EQ(ended.get_future().wait_for(milliseconds(5000)), std::future_status::ready);
    EXPECT_EQ(ReadAll(seen), "unset\n");
  }
  // Only the program's copy is removed; this process keeps its own. It is unset right after, so
  // later tests do not inherit it.
  EXPECT_STREQ(std::getenv("NOTIFY_SOCKET"), "/run/outer-supervisor/notify");  // the peer's own
  ::unsetenv("NOTIFY_SOCKET");
}

// `output` naming a symbolic link to a file that is not there yet creates
// that file, as `>>` would.
TEST_F(ChildProcessTest, OutputThroughALinkToAFileNotThereYet) {
  fs::create_directory(dir_.path() / "logs");
  const fs::path link = dir_.path() / "work.log";
  // A relative link to a file that does not exist yet, in a directory that does.
  fs::create_symlink("logs/real.log", link);
  WorkPlan work = Command("echo through the link");
  work.output = link.string();
  auto child = Start(work);
  ASSERT_TRUE(child);
  ASSERT_TRUE(EndReported(milliseconds(5000)));
  // The link is still a link afterwards: the file was created behind it, and the link itself was
  // not replaced.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ReadAll(dir_.path() / "logs/real.log"), "through the link\n");
  EXPECT_EQ(fs::status(dir_.path() / "logs/real.log").permissions(), fs::perms(0640));
}

// --- The readiness channel -------------------------------------------------

// Sends `text` as one datagram to a NOTIFY_SOCKET address ('@': abstract),
// the way a notifying program does.
bool SendNotify(const std::string& address, const std::string& text) {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  // Copies at most one byte less than sun_path, so a path address always keeps a terminating NUL
  // from the zeroed struct.
  std::memcpy(to.sun_path, address.data(), std::min(address.size(), sizeof to.sun_path - 1));
  // A leading '@' becomes a leading NUL, which makes the name abstract.
  if (address.starts_with('@')) to.sun_path[0] = '\0';
  // The length counts the terminator for a path but not for an abstract name, whose bytes are all
  // significant. "@abc" gives offset + 4 and "/x" gives offset + 3.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() +
                                             (address.starts_with('@') ? 0 : 1));
  // A 5 s send limit: a full socket makes sendto fail and the test report it, instead of blocking
  // forever.
  const timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const bool sent = ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to),
                             length) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return sent;
}

class Announcements {
 public:
  // Each call of the returned callback counts one announcement and wakes AwaitCount. The callback
  // holds `this`, so this object must outlive its use.
  std::function<void()> Callback() {
    return [this] {
      std::lock_guard lock(mutex_);
      ++count_;
      changed_.notify_all();
    };
  }
  // Waits up to `within` for at least `n` announcements; the count then.
  int AwaitCount(int n, milliseconds within) {
    std::unique_lock lock(mutex_);
    // The count is returned whether or not it reached n, so a caller can check for exactly 0 or
    // exactly 1.
    changed_.wait_for(lock, within, [&] { return count_ >= n; });
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

std::string AddressOf(const ReadinessChannel& channel) {
  // Everything after the first '='. An empty entry, as a descriptor channel has, gives npos + 1 ==
  // 0, and so the whole empty string.
  const std::string& entry = channel.environment_entry();
  return entry.substr(entry.find('=') + 1);
}

// A process of another process group than this test's, to name as the
// program: datagrams from this test must then be refused.
class OtherGroup {
 public:
  // POSIX_SPAWN_SETPGROUP with group 0 puts the child in a new group whose id is its pid, so pid()
  // also serves as the group id in the cases.
  OtherGroup() {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    char sleep[] = "sleep", seconds[] = "30";
    char* argv[] = {sleep, seconds, nullptr};
    // posix_spawnp searches PATH for sleep and passes this process's environment; on failure pid_
    // is -1, which the test asserts against.
    if (::posix_spawnp(&pid_, "sleep", nullptr, &attr, argv, environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
  }
  // The sleep is killed and reaped, so no process or zombie outlives the test.
  ~OtherGroup() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Sends `text` to a NOTIFY_SOCKET address from a child process, as the user
// `user` unless it is -1, and reaps the child before returning: the sender
// is gone by the time the datagram is read. True when it was sent.
bool SendFromChild(const std::string& address, const std::string& text, uid_t user) {
  // The address is built before fork, so the child makes only plain system calls.
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  std::memcpy(to.sun_path, address.data(), std::min(address.size(), sizeof to.sun_path - 1));
  if (address.starts_with('@')) to.sun_path[0] = '\0';
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() +
                                             (address.starts_with('@') ? 0 : 1));
  const pid_t child = ::fork();
  if (child == 0) {
    // Async-signal-safe calls only: this process has threads.
    if (user != static_cast<uid_t>(-1) && (::setgid(user) != 0 || ::setuid(user) != 0)) _exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    const bool sent =
        fd >= 0 && ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to),
                            length) == static_cast<ssize_t>(text.size());
    _exit(sent ? 0 : 1);
  }
  int status = 0;
  // True only when the child exited 0 after a full send; by then the sender has been reaped.
  if (child < 0 || ::waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Which datagrams count: only those that can have come from the program's
// side. Only the program's user reaches a path socket in its private
// directory, so its word counts even when the sender has ended already (a
// wrapper's short-lived notify helper); anyone reaches an abstract name, so
// there the sender must also be in the program's group when it is read.
TEST(ReadinessChannel, NotifyBelievesOnlyTheProgramsSide) {
  OtherGroup other;
  ASSERT_GT(other.pid(), 0);
  const uid_t me = ::getuid();
  // A user id other than this process's, given as the program's user: datagrams this test sends
  // are then from the wrong user.
  const uid_t someone_else = me + 1;
  enum class Sender { this_process, ended_child };
  struct Case {
    const char* name;
    NotifyAddress form;
    uid_t program_user;
    pid_t program_group;
    Sender sender;
    bool believed;
  };
  // Path cases only check the user, so another group or a reaped sender is still believed.
  // Abstract cases also check the sender's group when the datagram is read, so another group and a
  // sender already gone are both refused.
  const Case cases[] = {
      {"path: the program's user, from another group",    NotifyAddress::path,     me,           other.pid(),
       Sender::this_process,                                                                                                        true },
      {"path: the program's user, a sender already gone", NotifyAddress::path,     me,           other.pid(),
       Sender::ended_child,                                                                                                         true },
      {"path: not the program's user",                    NotifyAddress::path,     someone_else, ::getpgrp(),
       Sender::this_process,                                                                                                        false},
      {"abstract: the program's group and user",          NotifyAddress::abstract, me,           ::getpgrp(),
       Sender::this_process,                                                                                                        true },
      {"abstract: another group",                         NotifyAddress::abstract, me,           other.pid(), Sender::this_process,
       false                                                                                                                             },
      {"abstract: a sender already gone",                 NotifyAddress::abstract, me,           ::getpgrp(),
       Sender::ended_child,                                                                                                         false},
      {"abstract: not the program's user",                NotifyAddress::abstract, someone_else, ::getpgrp(),
       Sender::this_process,                                                                                                        false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    auto channel = ReadinessChannel::Notify(c.form, c.program_user, error);
    ASSERT_TRUE(channel) << error;
    const std::string address = AddressOf(*channel);
    EXPECT_EQ(address.starts_with('@'), c.form == NotifyAddress::abstract) << address;
    // A notify channel hands the program no descriptor; its address goes through the environment.
    EXPECT_EQ(channel->program_fd(), -1);
    Announcements ready;
    // The reaped sender's datagram is queued before Relay starts, so the relay can only check the
    // sender after it has gone.
    if (c.sender == Sender::ended_child) {
      // Sent, and the sender reaped, before the relay reads anything.
      ASSERT_TRUE(SendFromChild(address, "READY=1", static_cast<uid_t>(-1)));
      channel->Relay(c.program_group, ready.Callback());
    } else {
      channel->Relay(c.program_group, ready.Callback());
      ASSERT_TRUE(SendNotify(address, "READY=1"));
    }
    if (c.believed) {
      EXPECT_EQ(ready.AwaitCount(1, milliseconds(5000)), 1);
    } else {
      // The relay answers in microseconds; an announcement would show.
      EXPECT_EQ(ready.AwaitCount(1, milliseconds(300)), 0);
    }
  }
}

// A process of another user is refused wherever it can reach the socket.
// Needs root, to be that other user.
TEST(ReadinessChannel, NotifyRefusesAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to send as another user";
  // The user id the child switches to. The path form's private directory keeps it out, so
  // SendFromChild fails; the abstract name takes the datagram, and the relay drops it.
  constexpr uid_t kNobody = 65534;
  for (const NotifyAddress form : {NotifyAddress::path, NotifyAddress::abstract}) {
    SCOPED_TRACE(form == NotifyAddress::path ? "path" : "abstract");
    std::string error;
    auto channel = ReadinessChannel::Notify(form, ::getuid(), error);
    ASSERT_TRUE(channel) << error;
    Announcements ready;
    channel->Relay(::getpgrp(), ready.Callback());
    // The path socket's private directory keeps it out; the abstract name
    // takes the datagram, and the relay drops it.
    EXPECT_EQ(SendFromChild(AddressOf(*channel), "READY=1", kNobody),
              form == NotifyAddress::abstract);
    EXPECT_EQ(ready.AwaitCount(1, milliseconds(300)), 0);
    // Afterwards the test's own user still gets through, so the earlier refusal was about the
    // sender and not a dead channel.
    ASSERT_TRUE(SendNotify(AddressOf(*channel), "READY=1"));  // and root's own still counts
    EXPECT_EQ(ready.AwaitCount(1, milliseconds(5000)), 1);
  }
}

TEST(ReadinessChannel, NotifyCountsOnlyTheReadyLineAndOnce) {
  for (const NotifyAddress form : {NotifyAddress::path, NotifyAddress::abstract}) {
    SCOPED_TRACE(form == NotifyAddress::path ? "path" : "abstract");
    std::string error;
    auto channel = ReadinessChannel::Notify(form, ::getuid(), error);
    ASSERT_TRUE(channel) << error;
    Announcements ready;
    channel->Relay(::getpgrp(), ready.Callback());
    // Neither a status line, nor "READY=10", nor "XREADY=1" counts: only a line that is exactly
    // READY=1.
    ASSERT_TRUE(SendNotify(AddressOf(*channel), "STATUS=warming up"));
    ASSERT_TRUE(SendNotify(AddressOf(*channel), "READY=10\nXREADY=1"));
    EXPECT_EQ(ready.AwaitCount(1, milliseconds(300)), 0);
    // A READY=1 line among other lines of one datagram counts.
    ASSERT_TRUE(SendNotify(AddressOf(*channel), "STATUS=up\nREADY=1\nMAINPID=1"));
    EXPECT_EQ(ready.AwaitCount(1, milliseconds(5000)), 1);
    ASSERT_TRUE(SendNotify(AddressOf(*channel), "READY=1"));
    // A second READY=1 is not announced again.
    EXPECT_EQ(ready.AwaitCount(2, milliseconds(300)), 1);  // announced once
  }
}

// A program that keeps notifying (a watchdog, a status) after it is ready
// must never block on a full socket.
TEST(ReadinessChannel, NotifyKeepsDrainingAfterReady) {
  std::string error;
  auto channel = ReadinessChannel::Notify(NotifyAddress::path, ::getuid(), error);
  ASSERT_TRUE(channel) << error;
  Announcements ready;
  channel->Relay(::getpgrp(), ready.Callback());
  ASSERT_TRUE(SendNotify(AddressOf(*channel), "READY=1"));
  ASSERT_EQ(ready.AwaitCount(1, milliseconds(5000)), 1);
  // Each send has the 5 s limit, so if the relay stopped reading after ready, the queue would fill
  // and a send would fail here.
  for (int i = 0; i < 3000; ++i) {
    ASSERT_TRUE(SendNotify(AddressOf(*channel), "WATCHDOG=1")) << i;  // 5 s send limit
  }
}

TEST(ReadinessChannel, PathSocketAndItsDirectoryGoWithTheChannel) {
  std::string error;
  auto channel = ReadinessChannel::Notify(NotifyAddress::path, ::getuid(), error);
  ASSERT_TRUE(channel) << error;
  const fs::path socket = AddressOf(*channel);
  EXPECT_TRUE(fs::is_socket(socket));
  // Read, write and search for the owner only, so other users cannot reach the socket inside.
  EXPECT_EQ(fs::status(socket.parent_path()).permissions(), fs::perms::owner_all);
  // Destroying the channel removes the socket's directory as well.
  channel.reset();
  EXPECT_FALSE(fs::exists(socket.parent_path()));
}

TEST(ReadinessChannel, DescriptorCountsTheFirstNewlineOnly) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    int announcements;
  };
  const Case cases[] = {
      {"newline alone",             {"\n"},                         1},
      {"text, then the newline",    {"starting", " still\n", "\n"}, 1},
      {"no newline before the end", {"almost"},                     0},
      {"nothing before the end",    {},                             0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    // Descriptor 5 is the number the program would see; the channel has no environment entry.
    auto channel = ReadinessChannel::Descriptor(5, error);
    ASSERT_TRUE(channel) << error;
    EXPECT_EQ(channel->environment_entry(), "");
    EXPECT_EQ(channel->program_fd(), 5);
    // Stands in for the program's end of the pipe.
    const int program_end = ::fcntl(channel->program_end(), F_DUPFD_CLOEXEC, 10);
    ASSERT_GE(program_end, 0);
    Announcements ready;
    channel->Relay(::getpgrp(), ready.Callback());
    for (const std::string& w : c.writes) {
      ASSERT_EQ(::write(program_end, w.data(), w.size()), static_cast<ssize_t>(w.size()));
    }
    ::close(program_end);
    // First waits for the expected announcements. The check after it then waits for one more,
    // which must not come.
    if (c.announcements > 0) ready.AwaitCount(c.announcements, milliseconds(5000));
    // The relay answers in microseconds; a further announcement would show.
    EXPECT_EQ(ready.AwaitCount(c.announcements + 1, milliseconds(200)), c.announcements);
  }
}

// --- The peer's log ----------------------------------------------------------

// A syslog socket of the test's own, as a syslog daemon binds /dev/log.
class PrivateSyslog {
 public:
  // A datagram socket bound at `path`, with a 5 s receive limit, so Next returns empty rather than
  // hanging when no line comes.
  explicit PrivateSyslog(fs::path path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most sizeof sun_path - 1 bytes, so the zeroed struct keeps a terminating NUL.
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const timeval limit{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  // Unlinks the bound path, which the socket leaves behind when it is closed.
  ~PrivateSyslog() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool bound() const { return bound_; }
  const fs::path& path() const { return path_; }

  // The next line, waited for up to 5 s; empty if none came.
  std::string Next() {
    char buffer[8192];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  fs::path path_;
  int fd_ = -1;
  bool bound_ = false;
};

// "<PRI>Mmm dd hh:mm:ss NAME[PID]: message", facility daemon.
TEST(SystemLog, SendsDaemonLinesUnderThePeersName) {
  testing::ScopedTempDir dir;
  PrivateSyslog syslog(dir.path() / "log");
  ASSERT_TRUE(syslog.bound());
  const std::unique_ptr<PeerLog> log = SystemLog("KARN", syslog.path().string());
  ASSERT_TRUE(log);
  struct Case {
    Severity severity;
    const char* priority;  // LOG_DAEMON | the severity
  };
  // Facility daemon is 3, shifted by 3 bits to 24, plus the severity: error 3 gives 27, warning 4
  // gives 28, notice 5 gives 29.
  const Case cases[] = {
      {Severity::error,   "<27>"},
      {Severity::warning, "<28>"},
      {Severity::notice,  "<29>"},
  };
  const std::string tail = " KARN[" + std::to_string(::getpid()) + "]: KARN.INI:2: unknown key";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.priority);
    log->Say(c.severity, "KARN.INI:2: unknown key");
    const std::string line = syslog.Next();
    ASSERT_TRUE(line.starts_with(c.priority)) << line;
    // The time stamp: "Dec 13 04:50:23", the day padded with a blank.
    const std::string stamp = line.substr(4, 15);
    // The exact length leaves no room for anything between the stamp and " KARN[pid]: ", nor after
    // the message.
    ASSERT_EQ(line.size(), 4 + stamp.size() + tail.size()) << line;
    EXPECT_EQ(line.substr(4 + stamp.size()), tail);
    EXPECT_TRUE(std::isupper(static_cast<unsigned char>(stamp[0]))) << stamp;
    EXPECT_EQ(stamp[3], ' ') << stamp;
    // Positions 6, 9 and 12 of a stamp like "Dec 13 04:50:23" are the blank before the time and
    // the two colons.
    EXPECT_EQ(stamp.substr(6, 1) + stamp.substr(9, 1) + stamp.substr(12, 1), " ::") << stamp;
  }
}

// A syslog daemon that does not read (its queue full) must not hold the
// peer up: the lines it cannot take are dropped.
TEST(SystemLog, AFullQueueDropsLinesInsteadOfBlocking) {
  testing::ScopedTempDir dir;
  // Shared pointers keep the socket and the promise alive for a writer thread that may stay
  // blocked after it is detached.
  auto syslog = std::make_shared<PrivateSyslog>(dir.path() / "log");
  ASSERT_TRUE(syslog->bound());
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  // Far more than a datagram socket queues (its backlog is a few hundred).
  std::thread writer([syslog, done] {
    const std::unique_ptr<PeerLog> log = SystemLog("TOLV", syslog->path().string());
    // 5000 lines into a socket nobody reads; each line the queue cannot take must be dropped.
    for (int i = 0; i < 5000; ++i) log->Say(Severity::notice, "a line nobody reads");
    done->set_value();
  });
  if (finished.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    writer.detach();  // blocked for good: the fault under test
    FAIL() << "the log blocked on a full syslog socket";
  }
  writer.join();
  // The first queued datagram is a whole notice line, so lines that were taken were not cut.
  EXPECT_TRUE(syslog->Next().starts_with("<29>"));  // what it took is whole
}

TEST(PeerLog, FanOutHandsEachLineToEveryLog) {
  std::FILE* first = std::tmpfile();
  std::FILE* second = std::tmpfile();
  ASSERT_TRUE(first != nullptr && second != nullptr);
  LogFanOut log;
  // Lines go to the logs in the order they were added. The null entry in between is skipped, and
  // each stream line is prefixed with the name given here.
  log.Add(StreamLog(first, "KARN.EXE"));
  log.Add(nullptr);  // a log this system lacks
  log.Add(StreamLog(second, "moxpeer"));
  log.Say(Severity::error, "one");
  log.Say(Severity::notice, "two");
  // Reads a temporary file back from its start and closes it; the file is removed when closed.
  auto read = [](std::FILE* f) {
    std::rewind(f);
    std::string text;
    for (int c; (c = std::fgetc(f)) != EOF;) text += static_cast<char>(c);
    std::fclose(f);
    return text;
  };
  EXPECT_EQ(read(first), "KARN.EXE: one\nKARN.EXE: two\n");
  EXPECT_EQ(read(second), "moxpeer: one\nmoxpeer: two\n");
}

// --- moxpeer --check -----------------------------------------------------------

class CheckFile : public PlanPeerFile {
 protected:
  int Check(const char* file, const char* name) {
    // Both streams are cleared, so each Check is judged by its own output alone.
    out_.str("");
    errors_.str("");
    return CheckParameterFile(file, name, out_, errors_);
  }
  std::ostringstream out_;
  std::ostringstream errors_;
};

TEST_F(CheckFile, PrintsTheEffectiveSettingsOfEachPeerSection) {
  Write("PORVIN.INI",
        "[TARVEX]\n"
        "command = bin/my-daemon \"--flag a\"\n"
        "ready = notify\n"
        "output = tarvex.log\n"
        "[Quilmo]\n"
        "ack_stop = no\n");
  fs::create_directory(dir_.path() / "bin");
  Write("bin/my-daemon", "#!/bin/sh\n");
  fs::permissions(dir_.path() / "bin/my-daemon", fs::perms::owner_all);
  EXPECT_EQ(Check("PORVIN.INI", nullptr), 0);
  EXPECT_EQ(errors_.str(), "");
  // Each section is printed with all its effective values. [Quilmo] is printed in upper case, the
  // command is shown split into arguments, the program's full path is shown, and sections are
  // separated by a blank line.
  EXPECT_EQ(out_.str(),
            "[TARVEX] TARVEX.EXE, group InfComm\n"
            "  start_delay_ms = 0\n"
            "  ack_start = yes\n"
            "  stop_delay_ms = 0\n"
            "  ack_stop = yes\n"
            "  command = bin/my-daemon \"--flag a\"\n"
            "    split into: 'bin/my-daemon' '--flag a'\n"
            "  ready = notify\n"
            "  output = tarvex.log\n"
            "  program found: " +
                (dir_.path() / "bin/my-daemon").string() +
                "\n"
                "\n"
                "[QUILMO] QUILMO.EXE, group InfComm\n"
                "  start_delay_ms = 0\n"
                "  ack_start = yes\n"
                "  stop_delay_ms = 0\n"
                "  ack_stop = no\n"
                "  command = (none: a stand-in that runs no program)\n");

  // One peer, by token or executable, in any case.
  for (const char* name : {"quilmo", "QUILMO.EXE"}) {
    SCOPED_TRACE(name);
    // Naming the peer by token or executable, in any case, prints only its section.
    EXPECT_EQ(Check("PORVIN.INI", name), 0);
    EXPECT_TRUE(out_.str().starts_with("[QUILMO] QUILMO.EXE, group InfComm\n")) << out_.str();
    EXPECT_EQ(out_.str().find("TARVEX"), std::string::npos) << out_.str();
  }
  // A peer without a section runs as a stand-in: not an error.
  EXPECT_EQ(Check("PORVIN.INI", "KARN"), 0);
  EXPECT_TRUE(
      out_.str().starts_with("[KARN] KARN.EXE, group Links: no such section in "
                             "PORVIN.INI, a stand-in with the defaults\n"))
      << out_.str();
}

TEST_F(CheckFile, ReportsEveryErrorWithFileAndLine) {
  Write("PORVIN.INI",
        "[TARVEX]\n"
        "comand = my-daemon\n"
        "ready = notify\n"
        "stray line\n"
        "[QUILMO]\n"
        "command =\n"
        "ack_stop = no\n"
        "ack_stop = yes\n");
  EXPECT_EQ(Check("PORVIN.INI", nullptr), kExitBadSetup);
  EXPECT_EQ(out_.str(), "");
  // Every error of the file, in line order. The 'ready' line is refused because TARVEX has no
  // valid 'command': the misspelt key does not count as one.
  EXPECT_EQ(errors_.str(),
            "PORVIN.INI:2: unknown key 'comand' in [TARVEX]\n"
            "PORVIN.INI:3: 'ready' needs a 'command' in [TARVEX]\n"
            "PORVIN.INI:4: expected key = value, got 'stray line'\n"
            "PORVIN.INI:6: 'command' needs a program to run in [QUILMO]\n"
            "PORVIN.INI:8: 'ack_stop' given twice in [QUILMO] (first at line 7)\n");
  // NAME narrows the check to that peer and the file as a whole.
  EXPECT_EQ(Check("PORVIN.INI", "QUILMO"), kExitBadSetup);
  EXPECT_EQ(errors_.str(),
            "PORVIN.INI:4: expected key = value, got 'stray line'\n"
            "PORVIN.INI:6: 'command' needs a program to run in [QUILMO]\n"
            "PORVIN.INI:8: 'ack_stop' given twice in [QUILMO] (first at line 7)\n");
}

// The ordinary mistakes that would otherwise make a start that runs nothing
// look like success: each refused by --check (exit 2, file and line) and by
// the peer itself where the file is what is wrong.
TEST_F(CheckFile, RefusesTheMistakesThatRunNothing) {
  fs::create_directory(dir_.path() / "bin");
  Write("bin/not-executable", "#!/bin/sh\n");
  fs::permissions(dir_.path() / "bin/not-executable", fs::perms::owner_read);
  struct Case {
    const char* name;
    const char* text;
    const char* error;  // the one line expected on the error stream
    bool peer_refuses;  // the peer refuses the file too (not only --check)
  };
  const Case cases[] = {
      {"misspelt section",                      "[TARVX]\ncommand = sh\n",
       "PORVIN.INI:1: no peer reads section [TARVX] (is it [TARVEX]?)",                                                                                                  true },
      {"misspelt section in another case",      "[tarvexx]\n",
       "PORVIN.INI:1: no peer reads section [tarvexx] (is it [TARVEX]?)",                                                                                                true },
      {"misspelt key",                          "[TARVEX]\ncomand = sh\n",                        "PORVIN.INI:2: unknown key 'comand' in [TARVEX]",
       true                                                                                                                                                                   },
      {"empty command",                         "[TARVEX]\ncommand =\n",
       "PORVIN.INI:2: 'command' needs a program to run in [TARVEX]",                                                                                                     true },
      {"missing program",                       "[TARVEX]\ncommand = no-such-program-here --x\n",
       "PORVIN.INI:2: the program of 'command' in [TARVEX] cannot be run: not found along PATH=",                                                                        false},
      {"missing program by path",               "[TARVEX]\ncommand = bin/nothing\n",
       "PORVIN.INI:2: the program of 'command' in [TARVEX] cannot be run: ",                                                                                             false},
      {"program not executable",                "[TARVEX]\ncommand = bin/not-executable\n",
       "PORVIN.INI:2: the program of 'command' in [TARVEX] cannot be run: ",                                                                                             false},
      {"settle time with readiness of its own",
       "[TARVEX]\ncommand = sh\nready = notify\nsettle_ms = 500\n",                               "PORVIN.INI:4: 'settle_ms' is for 'ready = started' only in [TARVEX]", true },
      {"settle time without a program",         "[TARVEX]\nsettle_ms = 500\n",
       "PORVIN.INI:2: 'settle_ms' needs a 'command' in [TARVEX]",                                                                                                        true },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write("PORVIN.INI", c.text);
    // With and without a NAME: the section's own name, or all of them.
    for (const char* name : {static_cast<const char*>(nullptr), "TARVEX"}) {
      EXPECT_EQ(Check("PORVIN.INI", name), kExitBadSetup) << out_.str();
      const std::string said = errors_.str();
      EXPECT_TRUE(said.starts_with(c.error)) << said;
      // Exactly one line on the error stream for each mistake.
      EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    }
    LogRecord record;
    // The peer refuses what is wrong in the file itself. A program that cannot be found or run is
    // refused only by --check.
    EXPECT_EQ(PlanPeer("TARVEX.EXE", "PORVIN.INI", record.log()).has_value(), !c.peer_refuses);
  }
  // The program named with a '/' is found from the file's directory, not
  // the current one.
  Write("bin/run-me", "#!/bin/sh\n");
  fs::permissions(dir_.path() / "bin/run-me", fs::perms::owner_all);
  fs::create_directory(dir_.path() / "elsewhere");
  Write("PORVIN.INI", "[TARVEX]\ncommand = bin/run-me\n");
  testing::ScopedCurrentDir away(dir_.path() / "elsewhere");
  // Run from another directory, with the file named as ../PORVIN.INI: bin/run-me is found from the
  // file's directory.
  EXPECT_EQ(Check("../PORVIN.INI", nullptr), 0) << errors_.str();
}

TEST_F(CheckFile, RefusesAMissingFileOrAnUnknownName) {
  Write("KARN.INI", "[KARN]\n");
  EXPECT_EQ(Check("NOSUCH.INI", nullptr), kExitBadSetup);
  EXPECT_TRUE(errors_.str().starts_with("NOSUCH.INI: cannot open: ")) << errors_.str();
  // SALVOR.EXE is not a name of any peer: SALVOR's executable is MOXGRENOT.EXE.
  EXPECT_EQ(Check("KARN.INI", "SALVOR.EXE"), kExitBadSetup);
  EXPECT_TRUE(errors_.str().starts_with("moxpeer: 'SALVOR.EXE' is not the name of a peer"))
      << errors_.str();
  EXPECT_EQ(out_.str(), "");
}

}  // namespace
}  // namespace mox::moxpeer
