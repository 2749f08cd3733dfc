// The guardian of a test's root directory (guardian_main.cc): once the test
// ends, normally or killed, every process that belongs to the root is
// killed and waited for, and the root is removed, together with the default
// object directories of the installations in it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace mox::support {

class Guardian {
 public:
  Guardian() = default;
  Guardian(const Guardian&) = delete;
  Guardian& operator=(const Guardian&) = delete;
  // Lets the guardian go without waiting for it: it does its work at once.
  ~Guardian();

  // Starts the guardian of `root`, detached from this process. True once it
  // watches; `error` says why not otherwise.
  bool Start(const std::filesystem::path& root, std::string& error);

  // Tells the guardian to do its work now and waits, up to `within`, until
  // it has. True when it reported success: nothing of the root runs and the
  // root is gone. Reaps the children of this process that it killed.
  bool Finish(std::chrono::milliseconds within, std::string& error);

  bool started() const { return command_ >= 0; }
  pid_t pid() const { return pid_; }

 private:
  int command_ = -1;  // write end of the guardian's watch pipe
  int report_ = -1;   // read end of its report pipe
  pid_t pid_ = -1;
};

}  // namespace mox::support
