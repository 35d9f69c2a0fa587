// Tests: zeq_cfg/zeq_rsync_cfg/rsync_conf_test.cc
//
// The rsync daemon's configuration file as the daemon reads it, never
// through an INI reader: the daemon keeps "#", ";" and quotes inside a value,
// joins a line that ends in a backslash (blanks after it allowed) with the
// next unless it is a comment or a section header, and skips blanks and
// stray backslashes at the start of a line. A line the daemon reads as one
// (a logical line) is one unit here.
//
// Where the daemon reads global parameters: in the default part (every line
// before the first one that starts with "["), in each section whose name is
// "global" (case and blanks ignored), and, in any section, after an
// "&include" directive, which leaves the daemon reading globals when the
// included file is done. Of several lines that set one parameter the last
// counts: a module takes the last global value set before its header, or,
// when none is, the last one of the file. The listening port is read once,
// at start, from the default part alone. Names are compared without regard
// to case or blanks ("Auth  Users" sets "auth users").
#pragma once

#include <string_view>
#include <vector>

namespace zeq::rsync {

// One logical line.
struct DaemonLine {
  // kParam holds "=", kOther is any other entry (a directive such as
  // "&include", or a line the daemon ignores), kHeader a section header.
  enum class Kind { kBlank, kComment, kParam, kOther, kHeader };
  Kind kind = Kind::kBlank;
  std::string_view text;  // without its line end; inner line ends included
  std::string_view end;   // "\n", "\r\n", or "" for the file's last line
  // A parameter line's name: the text before the first "=", after the
  // blanks and stray backslashes the daemon skips, trimmed; else empty.
  std::string_view name;
  // The daemon would join a line after this one to it: a last line whose
  // closing backslash found no next line.
  bool dangling = false;
  // The daemon reads the line as a global one; for a header, the section it
  // opens is global.
  bool global = false;
};

// The file as the daemon reads it: the default part's lines, and the rest
// from the first section header on, as text and line by line.
struct DaemonFile {
  std::vector<DaemonLine> global;  // the default part
  std::string_view rest;
  std::vector<DaemonLine> sections;  // rest's lines, headers included
};
DaemonFile SplitDaemonFile(std::string_view text);

// Whether the daemon reads line as setting param ("auth users"): a parameter
// line whose name is param without regard to case, blanks and the line ends
// of a continued line.
bool SetsParam(const DaemonLine& line, std::string_view param);

// Whether the daemon reads param only when it starts, from the default part:
// the port; the other managed parameters are module defaults.
bool ReadAtStart(std::string_view param);

}  // namespace zeq::rsync
