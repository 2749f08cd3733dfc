// Where the program of a `command` would be found, for `moxpeer --check`:
// the same search the peer makes when it starts the program, made before
// anything runs, so that a misspelt or non-executable program is a mistake
// the check reports rather than a start that fails later.
#pragma once

#include <string>

namespace mox::moxpeer {

struct ProgramFound {
  std::string path;     // the file that would run; empty when none
  std::string problem;  // empty when it may be run; else why not
};

/// Looks for `program` (a command's first argument) as a peer whose
/// working directory is `directory` would: a name with a directory part
/// relative to `directory`, a bare name along PATH (its relative entries
/// relative to `directory` too).
[[nodiscard]] ProgramFound FindProgramFrom(const std::string& program,
                                           const std::string& directory);

}  // namespace mox::moxpeer
