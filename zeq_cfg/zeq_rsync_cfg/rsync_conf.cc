#include "zeq_cfg/zeq_rsync_cfg/rsync_conf.h"

#include <algorithm>
#include <deque>

namespace zeq::rsync {
namespace {

// The daemon's white space: the C locale's, less the line feed. At the start
// of a line it also skips stray backslashes.
constexpr std::string_view kBlanks = " \t\r\v\f";
constexpr std::string_view kLeadSkip = " \t\r\v\f\\";
constexpr std::string_view kCommentStarts = "#;";
constexpr std::string_view kAssign = " = ";

bool IsBlank(char c) { return kBlanks.find(c) != std::string_view::npos; }

std::string_view TrimBlanks(std::string_view s) {
  size_t first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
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

// The line end new lines get: the file's first one, or "\n".
std::string_view LineEndOf(std::string_view text) {
  size_t lf = text.find('\n');
  if (lf == std::string_view::npos) return "\n";
  return lf > 0 && text[lf - 1] == '\r' ? text.substr(lf - 1, 2) : text.substr(lf, 1);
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

void ClassifyEntry(std::string_view logical, DaemonLine& line) {
  size_t eq = logical.find('=');
  if (eq == std::string_view::npos) {
    line.kind = DaemonLine::Kind::kOther;
    return;
  }
  line.kind = DaemonLine::Kind::kParam;
  line.name = TrimBlanks(logical.substr(0, eq));
}

// Where the first new line goes: after the last parameter line, else at the
// end of the default part, but never after a line that would swallow it.
size_t InsertionPoint(const DaemonFile& file) {
  const auto& lines = file.global;
  auto last = std::find_if(lines.rbegin(), lines.rend(), [](const DaemonLine& l) {
    return l.kind == DaemonLine::Kind::kParam;
  });
  size_t at = last == lines.rend() ? lines.size() : static_cast<size_t>(lines.rend() - last);
  if (at == lines.size() && at > 0 && file.rest.empty() && lines.back().dangling) --at;
  return at;
}

std::string Join(const DaemonFile& file, std::string_view eol) {
  std::string out;
  const auto& lines = file.global;
  for (size_t i = 0; i < lines.size(); ++i) {
    out += lines[i].text;
    std::string_view end = lines[i].end;
    // Only the file's last line can lack its line end; a line after it
    // needs one.
    if (end.empty() && i + 1 < lines.size()) end = lines[i].text.ends_with('\r') ? "\n" : eol;
    out += end;
  }
  out += file.rest;
  return out;
}

}  // namespace

std::vector<settings::Field> RsyncConfFields(RsyncConf& c) {
  return {
      {"status", &c.Status},
      {"port", &c.Port},
      {"auth_users", &c.AuthUsers},
      {"pwd", &c.Pwd},
      {"user_name", &c.UserName},
      {"user_group", &c.UserGroup},
  };
}

Result<RsyncConf> LoadRsyncConf(std::string_view path) {
  RsyncConf c;
  if (Status st = settings::Load(path, RsyncConfFields(c)); !st) return Fail(st.error());
  return c;
}

std::vector<DaemonParam> ManagedParams(const RsyncConf& conf) {
  std::vector<DaemonParam> params;
  if (!conf.UserName.empty()) params.push_back({"uid", conf.UserName});
  if (!conf.UserGroup.empty()) params.push_back({"gid", conf.UserGroup});
  if (conf.Port != 0) params.push_back({"port", std::to_string(conf.Port)});
  if (!conf.AuthUsers.empty()) params.push_back({"auth users", conf.AuthUsers});
  return params;
}

DaemonFile SplitDaemonFile(std::string_view text) {
  DaemonFile file;
  size_t pos = 0;
  while (pos < text.size()) {
    Physical first = LineAt(text, pos);
    size_t lead = std::min(first.text.find_first_not_of(kLeadSkip), first.text.size());
    std::string_view body = first.text.substr(lead);
    if (body.starts_with('[')) {
      file.rest = text.substr(pos);
      break;
    }
    DaemonLine line;
    size_t next = pos + first.Size();
    Physical last = first;
    bool entry = false;
    if (body.empty()) {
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
    if (entry) ClassifyEntry(line.text.substr(lead), line);
    file.global.push_back(line);
    pos = next;
  }
  return file;
}

std::string SetDaemonParams(std::string_view text, const std::vector<DaemonParam>& params) {
  DaemonFile file = SplitDaemonFile(text);
  std::string_view eol = LineEndOf(text);
  std::deque<std::string> made;  // the new lines' texts; a deque keeps them in place
  size_t insert_at = InsertionPoint(file);
  for (const DaemonParam& param : params) {
    made.push_back(std::string(param.name) + std::string(kAssign) + param.value);
    auto found = std::find_if(file.global.begin(), file.global.end(), [&](const DaemonLine& l) {
      return l.kind == DaemonLine::Kind::kParam && l.name == param.name;
    });
    if (found != file.global.end()) {
      found->text = made.back();
      found->dangling = false;
      continue;
    }
    DaemonLine added{DaemonLine::Kind::kParam, made.back(), eol, param.name, false};
    file.global.insert(file.global.begin() + static_cast<std::ptrdiff_t>(insert_at), added);
    ++insert_at;
  }
  return Join(file, eol);
}

}  // namespace zeq::rsync
