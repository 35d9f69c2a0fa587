#include "zeq_cfg/zeq_rsync_cfg/daemon_file.h"

#include <algorithm>
#include <string>

namespace zeq::rsync {
namespace {

// The daemon's white space: the C locale's, less the line feed. At the start
// of a line it also skips stray backslashes.
constexpr std::string_view kBlanks = " \t\r\v\f";
constexpr std::string_view kLeadSkip = " \t\r\v\f\\";
constexpr std::string_view kCommentStarts = "#;";
constexpr std::string_view kGlobalSection = "global";
constexpr std::string_view kInclude = "&include";
constexpr std::string_view kStartParam = "port";

bool IsBlank(char c) { return kBlanks.find(c) != std::string_view::npos; }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view TrimBlanks(std::string_view s) {
  size_t first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

// A name as the daemon compares it: blanks left out, the backslash that
// continued a line dropped with its line end, letters in lower case.
std::string Folded(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '\n') {
      if (out.ends_with('\\')) out.pop_back();
    } else if (!IsBlank(c)) {
      out += Lower(c);
    }
  }
  return out;
}

// One line of the file as stored: its text, and its line end ("\n" or
// "\r\n"; empty for a last line without one).
struct Physical {
  std::string_view text;
  std::string_view end;
  size_t Size() const { return text.size() + end.size(); }
};

Physical LineAt(std::string_view text, size_t pos) {
  size_t lf = text.find('\n', pos);
  if (lf == std::string_view::npos) return {text.substr(pos), {}};
  size_t stop = lf > pos && text[lf - 1] == '\r' ? lf - 1 : lf;
  return {text.substr(pos, stop - pos), text.substr(stop, lf + 1 - stop)};
}

// The backslashes in the run of blanks and backslashes that ends a line, and
// whether that run is the whole line. At each line end the daemon takes one
// such backslash as a continuation and reads on; a line of blanks alone
// leaves it looking further back, at what the earlier lines left.
struct Tail {
  size_t backslashes = 0;
  bool whole = false;
};

Tail TailOf(std::string_view line) {
  Tail tail;
  size_t i = line.size();
  for (; i > 0 && (IsBlank(line[i - 1]) || line[i - 1] == '\\'); --i) {
    if (line[i - 1] == '\\') ++tail.backslashes;
  }
  tail.whole = i == 0;
  return tail;
}

// Reads on from a parameter or other entry line, whose first line (from its
// first character on) is body, over every line the daemon joins to it.
// Returns the last line joined and sets line.dangling.
Physical JoinContinued(std::string_view text, size_t& next, Physical first,
                       std::string_view body, DaemonLine& line) {
  Physical last = first;
  size_t pending = TailOf(body).backslashes;
  while (pending > 0 && !last.end.empty() && next < text.size()) {
    --pending;
    last = LineAt(text, next);
    next += last.Size();
    Tail tail = TailOf(last.text);
    pending = tail.whole ? pending + tail.backslashes : tail.backslashes;
  }
  line.dangling = pending > 0;
  return last;
}

// Reads a section header whose first line's body starts with "[": the
// daemon takes the name up to "]", reading on over a line end only after a
// backslash, and skips the rest of the line that holds the "]". Returns the
// last line read and sets global when the header closed on the name
// "global"; an unclosed header fails the daemon's reading of the file.
Physical ReadHeader(std::string_view text, size_t& next, Physical first, std::string_view body,
                    bool& global) {
  std::string name;
  Physical last = first;
  std::string_view scan = body.substr(1);
  global = false;
  for (;;) {
    size_t close = scan.find(']');
    for (char c : scan.substr(0, close)) {
      if (!IsBlank(c)) name += Lower(c);
    }
    if (close != std::string_view::npos) {
      global = name == kGlobalSection;
      return last;
    }
    if (last.end.empty() || next >= text.size() || !name.ends_with('\\')) return last;
    name.pop_back();
    last = LineAt(text, next);
    next += last.Size();
    scan = last.text;
  }
}

// Whether an entry (from its "&" on) is an "&include" the daemon carries
// out: its name, read up to the first space, tab or "=", is "&include" in
// any case. The daemon ignores one with nothing after the name; another
// blank, one that is not followed by a line end, joins the name (to no
// directive) together with the blanks after it.
bool IsInclude(std::string_view entry) {
  std::string name;
  bool blank = false;
  for (char c : entry) {
    if (c == '\n') {
      blank = false;
      if (name.ends_with('\\')) name.pop_back();
    } else if (c == '=') {
      return name == kInclude;
    } else if (IsBlank(c)) {
      if (!blank && (c == ' ' || c == '\t')) return name == kInclude;
      blank = true;
    } else if (blank) {
      return false;
    } else {
      name += Lower(c);
    }
  }
  return false;
}

void ClassifyEntry(std::string_view logical, DaemonLine& line) {
  size_t eq = logical.find('=');
  if (eq == std::string_view::npos) {
    line.kind = DaemonLine::Kind::kOther;
    return;
  }
  line.kind = DaemonLine::Kind::kParam;
  line.name = TrimBlanks(logical.substr(0, eq));
}

}  // namespace

DaemonFile SplitDaemonFile(std::string_view text) {
  DaemonFile file;
  bool in_sections = false;
  bool global = true;  // the default part
  size_t pos = 0;
  while (pos < text.size()) {
    Physical first = LineAt(text, pos);
    size_t lead = std::min(first.text.find_first_not_of(kLeadSkip), first.text.size());
    std::string_view body = first.text.substr(lead);
    DaemonLine line;
    size_t next = pos + first.Size();
    Physical last = first;
    bool entry = false;
    if (body.starts_with('[')) {
      if (!in_sections) file.rest = text.substr(pos);
      in_sections = true;
      line.kind = DaemonLine::Kind::kHeader;
      last = ReadHeader(text, next, first, body, global);
    } else if (body.empty()) {
      line.kind = DaemonLine::Kind::kBlank;
    } else if (kCommentStarts.find(body.front()) != std::string_view::npos) {
      line.kind = DaemonLine::Kind::kComment;  // never continued
    } else {
      entry = true;
      last = JoinContinued(text, next, first, body, line);
    }
    size_t text_end = static_cast<size_t>(last.text.data() - text.data()) + last.text.size();
    line.text = text.substr(pos, text_end - pos);
    line.end = last.end;
    line.global = global;
    if (entry) {
      std::string_view logical = line.text.substr(lead);
      ClassifyEntry(logical, line);
      // The daemon reads globals again once the included file is done.
      if (logical.starts_with('&') && IsInclude(logical)) global = true;
    }
    (in_sections ? file.sections : file.global).push_back(line);
    pos = next;
  }
  return file;
}

bool SetsParam(const DaemonLine& line, std::string_view param) {
  return line.kind == DaemonLine::Kind::kParam && Folded(line.name) == Folded(param);
}

bool ReadAtStart(std::string_view param) { return Folded(param) == kStartParam; }

}  // namespace zeq::rsync
