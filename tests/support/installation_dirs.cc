#include "installation_dirs.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace mox::support {

namespace fs = std::filesystem;

void InstallationDirs::MakeDirectories(const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  root_ = pattern;
  std::string error;
  ASSERT_TRUE(guardian_.Start(root_, error)) << error;
  install_ = root_ / "install";
  objects_ = root_ / "objects";
  io_ = root_ / "io";
  ASSERT_EQ(::mkdir(objects_.c_str(), 0700), 0);
  fs::create_directory(io_);
  // The temporary directory of everything the test runs: what a peer
  // makes there (its notify socket's directory) goes with the root, also
  // when the test kills the peer.
  const fs::path tmp = root_ / "tmp";
  ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(tmp.c_str(), 01777), 0);
  if (const char* old = std::getenv("TMPDIR")) saved_tmpdir_ = old;
  ::setenv("TMPDIR", tmp.c_str(), 1);
  tmpdir_set_ = true;
}

void InstallationDirs::RemoveDirectories() {
  if (tmpdir_set_) {
    if (saved_tmpdir_) {
      ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    tmpdir_set_ = false;
  }
  // A minute at most: it kills, and waits only for what it killed.
  std::string error;
  EXPECT_TRUE(guardian_.Finish(std::chrono::seconds(60), error)) << error;
}

void InstallationDirs::CopyDemoInstallation() {
  std::error_code ec;
  fs::copy(MOX_DEMO_INSTALLATION, install_,
           fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  ASSERT_FALSE(ec) << "copying " MOX_DEMO_INSTALLATION ": " << ec.message();
}

bool InstallationDirs::ObjectsHeld() const {
  std::vector<ino_t> inodes;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(objects_, ec)) {
    struct stat st;
    if (::lstat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) inodes.push_back(st.st_ino);
  }
  // Files this test holds itself do not count.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    struct stat st;
    if (::stat(entry.path().c_str(), &st) == 0) std::erase(inodes, st.st_ino);
  }
  // Lines of /proc/locks read "N: OFDLCK ADVISORY READ -1 MAJ:MIN:INODE 0 0".
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i < 6 && fields >> field; ++i) {
    }
    const std::size_t colon = field.rfind(':');
    if (colon == std::string::npos) continue;
    const ino_t inode = std::strtoull(field.c_str() + colon + 1, nullptr, 10);
    if (std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) return true;
  }
  return false;
}

}  // namespace mox::support
