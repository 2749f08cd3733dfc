#include "platform/record_file_linux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/linux/fd.h"

namespace mox::platform_linux {
bool WriteRecordFile(const ObjectDirectory::View& dir, const char* file, std::string_view text) {
  if (dir.fd < 0) return false;
  // One writer per record: the peer that holds the mutex beside it.
  const std::string temporary = std::string(".") + file + ".new";
  const int fd = ::openat(dir.fd, temporary.c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  UniqueFd owned(fd);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::unlinkat(dir.fd, temporary.c_str(), 0);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  // The rename alone makes the new text visible whole; it need not survive
  // a crash of the machine, as no peer does.
  if (::renameat(dir.fd, temporary.c_str(), dir.fd, file) != 0) {
    ::unlinkat(dir.fd, temporary.c_str(), 0);
    return false;
  }
  return true;
}

bool RecordFileExists(const ObjectDirectory::View& dir, const char* file) {
  struct stat st {};
  return ::fstatat(dir.fd, file, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

RecordRead ReadRecordFile(const ObjectDirectory::View& dir, const char* file, std::string& text) {
  text.clear();
  if (dir.fd < 0) return RecordRead::absent;
  // The object files' rules, but opened here rather than by OpenObjectFile:
  // a record replaced by rename after it was opened has no link left, and
  // is still a whole record, only an older one.
  const int opened =
      ::openat(dir.fd, file, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (opened < 0) {
    if (errno == ENOENT) return RecordRead::absent;
    text = errno == ELOOP ? std::string("it is a symbolic link")
                          : std::string("it cannot be opened (") + std::strerror(errno) + ")";
    return RecordRead::refused;
  }
  const UniqueFd fd(opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    text = std::string("it cannot be examined (") + std::strerror(errno) + ")";
    return RecordRead::refused;
  }
  if (std::string why = ObjectFileRefusal(st, dir); !why.empty()) {
    text = std::move(why);
    return RecordRead::refused;
  }
  // Read into `text`, sized for the record as it was when opened and one
  // byte more (a record of 8 KiB on the stack would cost this process a
  // page of it): a record is replaced by rename, never written in place, so
  // once that size has been read and the read came out short, asking again
  // would only read its end once more. A file that grew gets room up to
  // one byte over the limit, to be refused.
  const std::size_t opened_size =
      st.st_size > 0 ? std::min(static_cast<std::size_t>(st.st_size), kRecordMax) : 0;
  text.resize(opened_size + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == text.size()) {
      if (got > kRecordMax) break;
      text.resize(kRecordMax + 1);
    }
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      text = std::string("it cannot be read (") + std::strerror(errno) + ")";
      return RecordRead::refused;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (got >= opened_size && got < text.size()) break;
  }
  if (got > kRecordMax) {
    text = "it is longer than " + std::to_string(kRecordMax) + " bytes";
    return RecordRead::refused;
  }
  text.resize(got);
  return RecordRead::found;
}

std::string RefusedObjectFile(const ObjectDirectory::View& dir, const char* file) {
  struct stat st {};
  if (::fstatat(dir.fd, file, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? std::string() : std::string(file) + ": " + std::strerror(errno);
  }
  std::string why = ObjectFileRefusal(st, dir);
  return why.empty() ? why : std::string(file) + ": " + why;
}

}  // namespace mox::platform_linux
