// The directories of a test that runs a temporary installation: a fresh
// root under the temporary directory holding `install_` (left for
// tools/make-demo to make), a private object directory `objects_` and `io_`
// for the output of the programs the test runs.
//
// The root has a guardian (guardian.h) from the moment it is made: when the
// test ends, or is killed, every process that belongs to the root (peers,
// their keepers and programs, commands the test ran) is killed and waited
// for before the root goes, so that no peer outlives its test nor heals an
// object directory after it was removed.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "guardian.h"

namespace mox::support {

class InstallationDirs : public ::testing::Test {
 protected:
  // Makes the root (its name starting with `prefix`) and starts its
  // guardian, then makes `objects_`, `io_` and `tmp`, which becomes TMPDIR
  // until RemoveDirectories; fails the test when it cannot.
  void MakeDirectories(const std::string& prefix);
  // Ends every process that belongs to the root, waits until each has
  // ended, and removes the root (and the default object directories of the
  // installations in it); fails the test when that cannot be done.
  void RemoveDirectories();

  // A copy of the demo installation that tools/make-demo laid out at build
  // time, with moxpeer as every peer, at `install_`: the same files a run
  // of tools/make-demo there would make.
  void CopyDemoInstallation();

  // True while a process other than this one holds a lock on a file in
  // `objects_`. A process on its way out keeps its descriptors, and so its
  // locks, for a while after /proc has stopped showing whose it is.
  bool ObjectsHeld() const;

  std::filesystem::path root_;
  std::filesystem::path install_;
  std::filesystem::path objects_;
  std::filesystem::path io_;

 private:
  Guardian guardian_;
  // TMPDIR before MakeDirectories set it to the root's `tmp`, which every
  // program the test runs inherits.
  std::optional<std::string> saved_tmpdir_;
  bool tmpdir_set_ = false;
};

}  // namespace mox::support
