// Opening the file that receives a program's output, and the peer's own
// lines about it, on POSIX.
#pragma once

#include <string>

namespace mox::moxpeer {

/// How writes to an opened output file behave.
enum class OutputWrites {
  blocking,      // the program's: its output waits for a slow reader of a FIFO
  non_blocking,  // the peer's own lines: a FIFO without room refuses them (EAGAIN)
};

/// Opens `file` for appending, close-on-exec, the way the shell's `>>`
/// does, except that a missing file is created with mode 0640 whatever the
/// umask while an existing one keeps its mode and owner. A symbolic link to
/// a file that is not there yet creates that file. A FIFO is opened without
/// waiting for a reader. O_APPEND puts every write at the end as it is
/// then, so the file can be truncated under its writers (copy-and-truncate
/// rotation). The descriptor, or -1 with errno set.
[[nodiscard]] int OpenOutputFile(const std::string& file, OutputWrites writes);

}  // namespace mox::moxpeer
