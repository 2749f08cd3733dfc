// The text of a peer's record: what a writer formats a reader reads back,
// and what a reader refuses or passes over.
#include "status/peer_record.h"

#include <gtest/gtest.h>

#include <string>

namespace mox {
namespace {

TEST(PeerRecord, ReadsBackWhatWasWritten) {
  PeerRecord written;
  written.pid = 4711;
  written.started_ms = 1797171961433;
  written.program_pid = 4712;
  written.command = "sh -c \"exit 3\"";
  written.readiness = "waiting";
  written.ready_by = "started, settle_ms = 500";
  written.readiness_ms = 1797171961440;
  EXPECT_EQ(ParsePeerRecord(FormatPeerRecord(written)), written);

  written.ended = true;
  written.ended_ms = 1797171962000;
  written.end = "its program ended before it was ready";
  written.program_pid = 0;
  written.last_exit = "exited with status 3";
  written.last_exit_ms = 1797171961999;
  EXPECT_EQ(ParsePeerRecord(FormatPeerRecord(written)), written);
}

// A line end in a value would start a line of its own: it is written as a
// blank, so the record keeps its keys.
TEST(PeerRecord, ValueStaysOnItsLine) {
  PeerRecord written;
  written.pid = 1;
  written.command = "a\nstate=ended\rb";
  const std::optional<PeerRecord> read = ParsePeerRecord(FormatPeerRecord(written));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->command, "a state=ended b");
  EXPECT_FALSE(read->ended);
}

TEST(PeerRecord, RefusesWhatIsNotARecordAndSkipsWhatItDoesNotKnow) {
  struct Case {
    const char* name;
    std::string text;
    bool read;
  };
  const Case cases[] = {
      {"empty",                      "",                                      false},
      {"no magic line",              "pid=5\n",                               false},
      {"another version",            "MOXREC 2\npid=5\n",                     false},
      {"magic without its line end", "MOXREC 1pid=5\n",                       false},
      {"no pid",                     "MOXREC 1\nstarted=5\n",                 false},
      {"pid not a number",           "MOXREC 1\npid=five\n",                  false},
      {"pid zero",                   "MOXREC 1\npid=0\n",                     false},
      {"a key of a later writer",    "MOXREC 1\npid=5\ncolour=blue\nnoise\n", true },
      {"no line end at the end",     "MOXREC 1\npid=5",                       true },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParsePeerRecord(c.text).has_value(), c.read);
  }
}

}  // namespace
}  // namespace mox
