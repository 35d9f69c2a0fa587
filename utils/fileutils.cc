// Tests: utils/fileutils_test.cc
//
// WriteConfig merges in one pass over the file's lines: each line is parsed,
// its key looked up among the changes, and the line written to the new
// content at once. A change is taken by the first line that holds its key;
// those no line took are appended.
#include "utils/fileutils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/file.h"
#include "core/text.h"
#include "utils/config/config.h"

namespace zeq {
namespace {

constexpr mode_t kNewConfigPerm = 0644;
constexpr std::string_view kNotAFile = "it's not a file";

std::string_view EffectiveSeparator(std::string_view sep) {
  return sep.empty() ? kBlankSeparator : sep;
}

// With the blank separator every further blank belongs to the value: the
// blank-separated segments after the key, each trimmed, joined by single
// blanks, so that runs of blanks inside a value survive.
std::string JoinBlankSegments(std::string_view rest) {
  std::string out;
  for (bool first = true;; first = false) {
    size_t blank = rest.find(' ');
    if (!first) out += ' ';
    out += TrimSpace(rest.substr(0, blank));
    if (blank == std::string_view::npos) break;
    rest.remove_prefix(blank + 1);
  }
  return std::string(TrimSpace(out));
}

ConfigLine ParseLine(std::string_view raw, std::string_view sep) {
  using Kind = ConfigLine::Kind;
  sep = EffectiveSeparator(sep);
  std::string_view text = TrimSpace(raw);
  if (text.empty()) return {};
  if (text.front() == '#') return {Kind::kComment, std::string(text), {}};
  size_t at = text.find(sep);
  if (at == std::string_view::npos) return {Kind::kEntry, std::string(text), {}};
  std::string key(TrimSpace(text.substr(0, at)));
  // Any separator but the blank: the value is kept whole, further
  // separators included ("socket options=SO_RCVBUF=8192" stays as it is).
  std::string_view value = TrimSpace(text.substr(at + sep.size()));
  if (sep == kBlankSeparator) return {Kind::kEntry, std::move(key), JoinBlankSegments(value)};
  return {Kind::kEntry, std::move(key), std::string(value)};
}

void AppendLine(std::string& out, ConfigLine::Kind kind, std::string_view key,
                std::string_view value, std::string_view sep) {
  if (kind == ConfigLine::Kind::kBlank) {
    out += '\n';
    return;
  }
  // A section header stands alone; a bracketed key with a value is an
  // entry like any other, and keeps its value.
  bool header = !key.empty() && key.front() == '[' && key.back() == ']' && value.empty();
  out += key;
  if (!header && !key.starts_with('#')) {
    out += EffectiveSeparator(sep);
    out += value;
  }
  out += '\n';
}

// The status check ParsConfig makes before it opens the file.
Status CheckRegular(std::string_view path, Disk& disk) {
  struct stat st;
  if (disk.Stat(std::string(path).c_str(), &st) != 0) return Fail(Error::System("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return Fail(Error(std::string(kNotAFile)));
  return {};
}

// Calls each_line for every line of text, a last line without a line feed
// included.
template <class Fn>
void SplitLines(std::string_view text, Fn&& each_line) {
  while (!text.empty()) {
    size_t end = std::min(text.find('\n'), text.size());
    each_line(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
}

// The changes during a merge: the merge visits each line once, and a change
// goes to the first line that holds its key.
class PendingChanges {
 public:
  explicit PendingChanges(const ConfigMap& changes) : changes_(changes), taken_(changes.size()) {}

  // The new value for key if a change holds it and no earlier line took it.
  const std::string* Take(std::string_view key) {
    size_t at = Find(key);
    if (at == changes_.size() || taken_[at]) return nullptr;
    taken_[at] = true;
    return &changes_.begin()[at].second;
  }

  // The changes no line took, in key order so that reruns are byte-identical.
  std::vector<const ConfigMap::value_type*> Left() const {
    std::vector<const ConfigMap::value_type*> left;
    for (size_t i = 0; i < taken_.size(); ++i) {
      if (!taken_[i]) left.push_back(&changes_.begin()[i]);
    }
    std::sort(left.begin(), left.end(), [](auto* a, auto* b) { return a->first < b->first; });
    return left;
  }

 private:
  // The position of key's change, or changes_.size().
  size_t Find(std::string_view key) const {
    return static_cast<size_t>(changes_.find(key) - changes_.begin());
  }

  const ConfigMap& changes_;
  std::vector<bool> taken_;  // by position in changes_
};

// Each key's value on its last line.
ConfigMap MergedMap(const std::vector<ConfigLine>& lines) {
  ConfigMap merged;
  for (const ConfigLine& line : lines) {
    if (line.kind == ConfigLine::Kind::kEntry) merged[line.key] = line.value;
  }
  return merged;
}

// The merged content: every line of the file in place, each change on the
// first line holding its key, the rest appended.
Result<std::string> MergedContent(std::string_view path, bool exists, const ConfigMap& changes,
                                  std::string_view sep, Disk& disk) {
  std::string content;
  PendingChanges pending(changes);
  if (exists) {
    auto text = ReadFile(path, disk);
    if (!text) return Fail(text.error());
    SplitLines(*text, [&](std::string_view raw) {
      ConfigLine line = ParseLine(raw, sep);
      const std::string* changed =
          line.kind == ConfigLine::Kind::kBlank ? nullptr : pending.Take(line.key);
      AppendLine(content, line.kind, line.key, changed ? *changed : line.value, sep);
    });
  }
  for (const auto* change : pending.Left()) {
    AppendLine(content, ConfigLine::Kind::kEntry, change->first, change->second, sep);
  }
  return content;
}

}  // namespace

void AppendConfigLine(std::string& out, const ConfigLine& line, std::string_view sep) {
  AppendLine(out, line.kind, line.key, line.value, sep);
}

bool Exists(std::string_view path, Disk& disk) {
  struct stat st;
  return disk.Stat(std::string(path).c_str(), &st) == 0;
}

Status TouchFile(std::string_view path, mode_t mode, Disk& disk) {
  if (Exists(path, disk)) return {};
  auto fd = OpenFile(path, O_RDWR | O_CREAT | O_TRUNC, mode, disk);
  if (!fd) return Fail(fd.error());
  return {};
}

Result<ParsedConfig> ParsConfig(std::string_view path, std::string_view sep, Disk& disk) {
  if (Status st = CheckRegular(path, disk); !st) return Fail(st.error());
  auto text = ReadFile(path, disk);
  if (!text) return Fail(text.error());
  ParsedConfig parsed;
  SplitLines(*text, [&](std::string_view raw) { parsed.lines.push_back(ParseLine(raw, sep)); });
  parsed.merged = MergedMap(parsed.lines);
  return parsed;
}

Result<ConfigTarget> StatConfigTarget(std::string_view path, Disk& disk) {
  ConfigTarget target{.exists = Exists(path, disk), .perm = kNewConfigPerm};
  if (!target.exists) return target;
  struct stat st;
  if (disk.Stat(std::string(path).c_str(), &st) != 0) {
    return Fail(Error::Wrap("WriteConfig", Error::System("stat", path, errno)));
  }
  if (S_ISDIR(st.st_mode)) return Fail(Error::Wrap("WriteConfig1", Error(std::string(kNotAFile))));
  target.perm = st.st_mode & 0777;
  target.size = static_cast<size_t>(st.st_size);
  return target;
}

Status WriteConfig(std::string_view path, const ConfigMap& changes, std::string_view sep,
                   Disk& disk) {
  auto target = StatConfigTarget(path, disk);
  if (!target) return Fail(target.error());
  auto content = MergedContent(path, target->exists, changes, sep, disk);
  if (!content) return Fail(Error::Wrap("WriteConfig1", content.error()));
  return WriteFile(disk, path, *content, target->perm);
}

}  // namespace zeq
