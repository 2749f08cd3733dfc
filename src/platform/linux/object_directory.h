// The private directory that holds this user's named objects, and the rules
// by which an object's file is named, opened and refused.
#pragma once

#include <limits.h>
#include <sys/types.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/fd.h"

namespace mox::platform_linux {

inline constexpr std::size_t kFileNameMax = NAME_MAX;
using ObjectFile = char[kFileNameMax + 1];

inline constexpr const char* kMutexSuffix = ".mutex";
inline constexpr const char* kEventSuffix = ".event";

/// The file name of a named object: bytes outside [A-Za-z0-9._-], and a
/// leading '.', become %XX (upper-case hex), then the suffix. False for an
/// empty name or one whose file name would be too long.
[[nodiscard]] bool ObjectFileName(const char* name, const char* suffix, ObjectFile& out);

/// This user's object directory: $MOX_OBJECT_DIR, else the default. Looked
/// up at each use (a getenv and a compare) and opened once per path; a
/// refused path is reported once on standard error and stays refused.
class ObjectDirectory {
 public:
  struct View {
    int fd;       // -1 when refused
    uid_t owner;  // the effective user the directory was checked against
    ObjectDirectory* directory;
  };

  View Get();

  /// Says on standard error, once per file, that an object file in this
  /// directory was refused: the operation on it fails, and without the line
  /// a start or stop would end looking as if it had been done.
  void ReportRefusedFile(const char* file, const char* reason);

 private:
  const std::string& DefaultPath();
  void Resolve(const std::string& path);
  UniqueFd Open(char* reason, std::size_t reason_size);

  std::mutex mu_;
  std::string path_;
  std::string default_path_;
  bool resolved_ = false;
  UniqueFd fd_;
  uid_t owner_ = 0;
  std::vector<std::string> reported_;
};

/// Opens an object file without following a symbolic link, without blocking
/// on a FIFO or taking a terminal, and accepts it only if it is a regular
/// file with one link owned by the directory's user. A missing file gives
/// an empty descriptor without a report: it is an object that does not
/// exist.
UniqueFd OpenObjectFile(const ObjectDirectory::View& dir, const char* file, int flags);

}  // namespace mox::platform_linux
