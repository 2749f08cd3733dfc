#include "status/status_report.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>

namespace mox {
namespace {

constexpr bool LettersSitAtTheirGroup() {
  for (std::size_t i = 0; i < kStatusLetters.size(); ++i) {
    if (static_cast<std::size_t>(kStatusLetters[i].group) != i) return false;
  }
  return true;
}
static_assert(LettersSitAtTheirGroup());

}  // namespace

StatusReport QueryStatus(SystemOps& ops) {
  std::array<bool, kPeerCount> running{};
  for (PeerId id : kProbeOrder) {
    running[static_cast<std::size_t>(id)] = ops.IsPeerRunning(peer(id).mutex_name);
  }
  StatusReport report{};
  for (const StatusLetters& letters : kStatusLetters) {
    bool all = true;
    for (PeerId id : members(group(letters.group)))
      all = all && running[static_cast<std::size_t>(id)];
    report[static_cast<std::size_t>(letters.group)] = all ? letters.running : letters.not_running;
  }
  return report;
}

void WriteStatusAssignments(const StatusReport& report, std::string& out) {
  for (const PeerGroup& g : kGroupTable) {
    out += "status";
    out += g.name;
    out += "='";
    out += report[static_cast<std::size_t>(g.id)];
    out += "';";
  }
}

StatusFileResult WriteStatusFile(const StatusReport& report) {
  namespace fs = std::filesystem;
  // One look at the name, through a link as the open goes, tells all that
  // is needed: absent, a regular file and its length, or something else.
  // Only a regular file, or none, is written: opening a pipe that nobody
  // reads for writing would block, and the command would never end.
  std::error_code error;
  const std::uintmax_t old_size = fs::file_size(kStatusFileName, error);
  if (error == std::errc::is_a_directory || error == std::errc::not_supported) {
    return {StatusFileOutcome::not_a_regular_file, 0};
  }
  // Any other failure to look is left to the open, which says why.
  const bool in_place = !error;
  error.clear();

  // An existing file is overwritten in place and cut to four bytes only if
  // it was longer: the content is replaced entirely either way, but
  // truncating first costs a journal commit on some file systems (most of
  // the command's time) and lets a concurrent reader see an empty file.
  // C streams rather than fstreams, which would set up the locale
  // machinery. Text mode, no sharing restriction.
  std::FILE* file = in_place ? std::fopen(kStatusFileName, "r+") : nullptr;
  if (file == nullptr) file = std::fopen(kStatusFileName, "w");
  if (file == nullptr) return {StatusFileOutcome::open_failed, errno};
  // Unbuffered: the four letters go out in one write, and the stream never
  // asks the file for a buffer size it would not use.
  std::setvbuf(file, nullptr, _IONBF, 0);
  const bool written = std::fwrite(report.data(), 1, report.size(), file) == report.size();
  const int write_error = written ? 0 : errno;
  const bool closed = std::fclose(file) == 0;
  const int close_error = closed ? 0 : errno;
  if (written && closed && in_place && old_size > report.size()) {
    fs::resize_file(kStatusFileName, report.size(), error);
  }
  if (!written) return {StatusFileOutcome::write_failed, write_error};
  if (!closed) return {StatusFileOutcome::write_failed, close_error};
  // The portable errno value where the library's error has one.
  if (error) return {StatusFileOutcome::write_failed, error.default_error_condition().value()};
  return {StatusFileOutcome::written, 0};
}

void ReportStatus(SystemOps& ops, std::string& out) {
  const StatusReport report = QueryStatus(ops);
  WriteStatusAssignments(report, out);
  // A status file that cannot be written is skipped; the printed report
  // stands on its own. Only a diagnostic wrapper of `ops` looks at why.
  const StatusFileResult file = WriteStatusFile(report);
  ops.NoteStatusFile(kStatusFileName, file.outcome, file.error);
}

}  // namespace mox
