// What a peer's parameter file may say about how it behaves.
//
// The file is a plain INI file: "[SECTION]" headers, "key = value" lines,
// and comment lines starting with ';' or '#'. Each peer reads only the
// section named after its token ([KARN], [PELKAR], ...); several peers share
// one file ("PORVIN.INI"), each with its own section.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "moxpeer/work_plan.h"

namespace mox::moxpeer {

struct PeerSettings {
  std::uint32_t start_delay_ms = 0;  // wait before setting the start event
  bool ack_start = true;             // false: never set the start event
  std::uint32_t stop_delay_ms = 0;   // wait after a stop request before acknowledging
  bool ack_stop = true;              // false: end on a stop request without acknowledging
  // With `ready = started`: the program counts as ready only if it still
  // runs this long after its start (0: as soon as it runs).
  std::uint32_t settle_ms = 0;
  WorkPlan work;  // keys command, ready and output
};

/// The largest descriptor number `ready = fd:N` accepts anywhere (the
/// kernel's ceiling on descriptor numbers).
inline constexpr int kMaxReadyDescriptor = (1 << 20) - 1;

/// What the system a file is read on allows.
struct SettingsRules {
  /// False where a program cannot tell the peer that it is ready: only
  /// `ready = started` is accepted there.
  bool relays_readiness = true;
  /// The lowest descriptor number a program cannot be given (the
  /// open-files limit it inherits from the peer).
  int descriptor_limit = kMaxReadyDescriptor + 1;
  /// True where a program can say so by setting a named event (`ready =
  /// event`, Windows).
  bool ready_event = false;
  /// How this system reads a file's bytes as UTF-8, the text the settings
  /// are kept in (Windows: a file in the ANSI code page is converted); null:
  /// as they are.
  std::string (*to_utf8)(std::string_view bytes) = nullptr;
  /// How this system reads a parameter file, as ReadParameterFile does
  /// (Windows: its own calls, for its own words on a failure); null: the C
  /// library's.
  bool (*read_file)(const char* path, std::string& text, std::string& error,
                    bool& missing) = nullptr;
};

/// This system's rules, for this process.
[[nodiscard]] SettingsRules SystemSettingsRules();

/// A mistake in a parameter file: the 1-based line (0 when the file as a
/// whole could not be read) and what is wrong with it.
struct SettingsError {
  int line = 0;
  std::string message;

  friend bool operator==(const SettingsError&, const SettingsError&) = default;
};

struct ParsedSettings {
  PeerSettings settings;              // with errors: what could be read without fault
  std::vector<SettingsError> errors;  // every mistake, in line order; empty: none
  bool file_found = true;             // false: there was no file, the defaults apply
  bool section_found = false;         // false: no such section, the defaults apply
  int command_line = 0;               // the line of `command` in the section; 0: none
};

/// Reads the settings of `section` from INI text. Section names, keys and
/// the words yes, no, started and notify are matched without regard to ASCII
/// case; a section that appears twice is read as one. A line that is neither
/// a header, a comment, blank nor "key=value" is an error anywhere in the
/// file, and so is text saved as UTF-16, and so is a section that no peer
/// reads (the error names the peer whose token is nearest). Inside `section` these are errors:
/// an unknown key; a key given twice; a NUL byte; a delay that is not a
/// whole number below 4294967295; an acknowledgement that is not yes/no; a
/// `command` that names no program; a `ready` that is not started, notify or
/// fd:N (N from 3 to kMaxReadyDescriptor, and below the rules' descriptor
/// limit); an empty `output`; `ready` other than started, any `output` or
/// any `settle_ms` without a `command` (reported at their own line); and
/// `settle_ms` with a `ready` other than started. Where the rules do not
/// relay readiness only `ready = started` is accepted. The rest of a command
/// line and of an output file name is kept as written, ';' included. Every
/// error is reported, each once; a missing section gives the defaults.
[[nodiscard]] ParsedSettings ParsePeerSettings(std::string_view text, std::string_view section,
                                               const SettingsRules& rules);

/// Reads the whole file at `path`. False with the reason in `error` when it
/// cannot be read; `missing` tells that it does not exist.
[[nodiscard]] bool ReadParameterFile(const char* path, std::string& text, std::string& error,
                                     bool& missing);

/// The same, with this system's rules already at hand (SystemSettingsRules
/// asks the system each time), for a reader of several files.
[[nodiscard]] bool ReadParameterFile(const SettingsRules& rules, const char* path,
                                     std::string& text, std::string& error, bool& missing);

/// ParsePeerSettings over the file at `path`, with this system's rules. A
/// file that does not exist gives the defaults (and `file_found` false); one
/// that exists but cannot be read is an error at line 0.
[[nodiscard]] ParsedSettings LoadPeerSettings(const char* path, std::string_view section);

/// A section header of a file: its name as written and the line of its
/// first appearance.
struct SectionHeader {
  std::string name;
  int line = 0;
};

/// The sections of INI text, each once (without regard to case), in the
/// order they first appear.
[[nodiscard]] std::vector<SectionHeader> SectionsOf(std::string_view text);

/// The effective settings, one "key = value" line each, for a person to
/// read; a command also shows the arguments it is split into.
[[nodiscard]] std::string DescribeSettings(const PeerSettings& settings);

}  // namespace mox::moxpeer
