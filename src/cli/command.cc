/*
 * Runs moxctrl's single command. The first character of the argument, folded by FoldCommandLetter,
 * picks a row of kDispatchTable. Once ActForInstallation agrees, the row's action starts or stops
 * its group, or reports status, writing to out.
 */
#include "cli/command.h"

#include "peers/group_control.h"
#include "status/status_report.h"

namespace mox {
namespace {

// Checked at compile time, because FindDispatchRow returns the first row that matches, so a second
// row with the same letter would never be reached.
constexpr bool EveryLetterHasOneRow() {
  for (std::size_t i = 0; i < kDispatchTable.size(); ++i) {
    for (std::size_t j = i + 1; j < kDispatchTable.size(); ++j) {
      if (kDispatchTable[i].letter == kDispatchTable[j].letter) return false;
    }
  }
  return true;
}
static_assert(EveryLetterHasOneRow());

void WriteUsage(std::string& out) {
  out += kUsageLine1;
  out += '\n';
  out += kUsageLine2;
}

}  // namespace

std::optional<DispatchRow> FindDispatchRow(CommandLetter letter) {
  for (const DispatchRow& row : kDispatchTable) {
    if (row.letter == letter) return row;
  }
  return std::nullopt;
}

int RunCommand(std::span<const char* const> args, SystemOps& ops, std::string& out) {
  // Anything other than exactly one argument writes the usage and returns 1. An unknown letter or
  // a refused caller returns 0 with nothing written.
  if (args.size() != 2) {
    WriteUsage(out);
    return 1;
  }
  const char first = args[1] != nullptr ? args[1][0] : '\0';
  const std::optional<DispatchRow> row = FindDispatchRow(FoldCommandLetter(first));
  if (!row) return 0;
  // A caller that may not act for this installation has been told why.
  if (!ops.ActForInstallation(first)) return 0;

  switch (row->action) {
    case Action::start_in_mode:
      // Here the letter itself chooses the launch mode; start_normal always uses normal.
      StartGroup(row->group, DecodeLaunchMode(first), ops);
      break;
    case Action::start_normal:
      StartGroup(row->group, LaunchMode::normal, ops);
      break;
    case Action::stop:
      StopGroup(row->group, ops);
      break;
    case Action::report_status:
      ReportStatus(ops, out);
      break;
  }
  return 0;
}

}  // namespace mox
