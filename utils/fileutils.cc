#include "utils/fileutils.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "core/file.h"
#include "core/text.h"
#include "utils/config/config.h"

namespace zeq {
namespace {

constexpr mode_t kNewConfigPerm = 0644;

std::string_view EffectiveSeparator(std::string_view sep) {
  return sep.empty() ? kBlankSeparator : sep;
}

// With the blank separator every further blank belongs to the value: the
// blank-separated segments after the key, each trimmed, joined by single
// blanks, so that runs of blanks inside a value survive.
std::string BlankSeparatedValue(std::string_view rest) {
  std::string value;
  for (bool first = true;; first = false) {
    size_t blank = rest.find(' ');
    if (!first) value += ' ';
    value += TrimSpace(rest.substr(0, blank));
    if (blank == std::string_view::npos) break;
    rest.remove_prefix(blank + 1);
  }
  return std::string(TrimSpace(value));
}

// The file's lines, without the merged map WriteConfig has no use for.
Result<std::vector<ConfigLine>> ReadConfigLines(std::string_view path, std::string_view sep) {
  std::string p(path);
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return Fail(Error::System("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return Fail("it's not a file");
  auto text = ReadFile(path);
  if (!text) return Fail(text.error());
  std::vector<ConfigLine> lines;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    lines.push_back(ParseConfigLine(rest.substr(0, end), sep));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return lines;
}

// Sets each change on the first line that holds its key; appends the rest.
void MergeChanges(std::vector<ConfigLine>& lines, const ConfigMap& changes) {
  std::unordered_map<std::string_view, size_t> first_line;
  first_line.reserve(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].kind != ConfigLine::Kind::kBlank) first_line.try_emplace(lines[i].key, i);
  }
  std::vector<const ConfigMap::value_type*> added;
  for (const auto& change : changes) {
    auto it = first_line.find(change.first);
    if (it != first_line.end()) {
      lines[it->second].value = change.second;
    } else {
      added.push_back(&change);
    }
  }
  // The map has no order of its own; key order keeps reruns byte-identical.
  std::sort(added.begin(), added.end(), [](auto* a, auto* b) { return a->first < b->first; });
  for (const auto* change : added) {
    lines.push_back({ConfigLine::Kind::kEntry, change->first, change->second});
  }
}

}  // namespace

bool Exists(std::string_view path) {
  struct stat st;
  return ::stat(std::string(path).c_str(), &st) == 0;
}

Status TouchFile(std::string_view path) {
  if (Exists(path)) return {};
  auto fd = OpenFile(path, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (!fd) return Fail(fd.error());
  return {};
}

ConfigLine ParseConfigLine(std::string_view line, std::string_view sep) {
  sep = EffectiveSeparator(sep);
  std::string_view text = TrimSpace(line);
  if (text.empty()) return {};
  if (text.front() == '#') return {ConfigLine::Kind::kComment, std::string(text), ""};
  size_t at = text.find(sep);
  if (at == std::string_view::npos) return {ConfigLine::Kind::kEntry, std::string(text), ""};
  std::string key(TrimSpace(text.substr(0, at)));
  std::string_view rest = text.substr(at + sep.size());
  if (sep == kBlankSeparator) return {ConfigLine::Kind::kEntry, key, BlankSeparatedValue(rest)};
  // Any other separator: the value is kept whole, further separators
  // included ("socket options=SO_RCVBUF=8192" stays as it is).
  return {ConfigLine::Kind::kEntry, key, std::string(TrimSpace(rest))};
}

void AppendConfigLine(std::string& out, const ConfigLine& line, std::string_view sep) {
  if (line.kind == ConfigLine::Kind::kBlank) {
    out += '\n';
    return;
  }
  const std::string& key = line.key;
  bool header = !key.empty() && key.front() == '[' && key.back() == ']';
  out += key;
  if (!header && !key.starts_with('#')) {
    out += EffectiveSeparator(sep);
    out += line.value;
  }
  out += '\n';
}

Result<ParsedConfig> ParsConfig(std::string_view path, std::string_view sep) {
  auto lines = ReadConfigLines(path, sep);
  if (!lines) return Fail(lines.error());
  ParsedConfig parsed;
  parsed.lines = std::move(*lines);
  for (const ConfigLine& line : parsed.lines) {
    if (line.kind == ConfigLine::Kind::kEntry) parsed.merged[line.key] = line.value;
  }
  return parsed;
}

Status WriteConfig(std::string_view path, const ConfigMap& changes, std::string_view sep) {
  std::vector<ConfigLine> lines;
  mode_t perm = kNewConfigPerm;
  if (Exists(path)) {
    struct stat st;
    if (::stat(std::string(path).c_str(), &st) != 0) {
      return Fail(Error::Wrap("WriteConfig", Error::System("stat", path, errno)));
    }
    perm = st.st_mode & 0777;
    auto read = ReadConfigLines(path, sep);
    if (!read) return Fail(Error::Wrap("WriteConfig1", read.error()));
    lines = std::move(*read);
  }
  MergeChanges(lines, changes);
  std::string content;
  for (const ConfigLine& line : lines) AppendConfigLine(content, line, sep);
  return WriteFile(path, content, perm);
}

}  // namespace zeq
