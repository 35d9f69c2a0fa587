#include "zeq_cfg/zeq_rsync_cfg/rsync_conf.h"

#include <algorithm>
#include <deque>

namespace zeq::rsync {
namespace {

constexpr std::string_view kAssign = " = ";

// The line end new lines get: the file's first one, or "\n".
std::string_view LineEndOf(std::string_view text) {
  size_t lf = text.find('\n');
  if (lf == std::string_view::npos) return "\n";
  return lf > 0 && text[lf - 1] == '\r' ? text.substr(lf - 1, 2) : text.substr(lf, 1);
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

// Sets every global line of lines that sets name to text; returns whether
// there was one.
bool SetGlobalLines(std::vector<DaemonLine>& lines, std::string_view name, std::string_view text) {
  bool found = false;
  for (DaemonLine& line : lines) {
    if (!line.global || !SetsParam(line, name)) continue;
    line.text = text;
    line.dangling = false;
    found = true;
  }
  return found;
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
  for (const DaemonLine& line : file.sections) {
    out += line.text;
    out += line.end;
  }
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

std::string SetDaemonParams(std::string_view text, const std::vector<DaemonParam>& params) {
  DaemonFile file = SplitDaemonFile(text);
  std::string_view eol = LineEndOf(text);
  std::deque<std::string> made;  // the new lines' texts; a deque keeps them in place
  size_t insert_at = InsertionPoint(file);
  for (const DaemonParam& param : params) {
    made.push_back(std::string(param.name) + std::string(kAssign) + param.value);
    // A module without a global value ahead of its header takes the file's
    // last one, so any global line serves it; the port is read from the
    // default part alone.
    bool read = SetGlobalLines(file.global, param.name, made.back());
    if (SetGlobalLines(file.sections, param.name, made.back()) && !ReadAtStart(param.name)) {
      read = true;
    }
    if (read) continue;
    DaemonLine added{DaemonLine::Kind::kParam, made.back(), eol, param.name, false, true};
    file.global.insert(file.global.begin() + static_cast<std::ptrdiff_t>(insert_at), added);
    ++insert_at;
  }
  return Join(file, eol);
}

}  // namespace zeq::rsync
