// Tests: utils/fileutils_test.cc
//
// ParsConfig reads the whole file into one buffer that its result keeps; the
// lines are views into it, so a line costs no allocation of its own. Only the
// merged map owns copies, because its users change it.
//
// WriteConfig merges in one pass over the file, read in chunks: each line is
// parsed into views of the text, its key looked up among the changes (an
// index probe, so the cost is linear in lines plus changes), and the line
// written to the new content at once. A change is taken by the first line
// that holds its key; those no line took are appended. Neither the file's
// text nor its lines are kept, so a merge holds little more than the new
// content.
#include "utils/fileutils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

#include "core/file.h"
#include "core/text.h"
#include "utils/config/config.h"

namespace zeq {
namespace {

constexpr mode_t kNewConfigPerm = 0644;
constexpr size_t kReadChunk = 1 << 16;
constexpr std::string_view kNotAFile = "it's not a file";

std::string_view EffectiveSeparator(std::string_view sep) {
  return sep.empty() ? kBlankSeparator : sep;
}

// With the blank separator every further blank belongs to the value: the
// blank-separated segments after the key, each trimmed, joined by single
// blanks, so that runs of blanks inside a value survive. The result is never
// longer than rest and is written over it, front to back.
std::string_view JoinBlankSegments(std::span<char> rest) {
  std::string_view in(rest.data(), rest.size());
  char* out = rest.data();
  for (bool first = true;; first = false) {
    size_t blank = in.find(' ');
    std::string_view segment = TrimSpace(in.substr(0, blank));
    if (!first) *out++ = ' ';
    std::memmove(out, segment.data(), segment.size());
    out += segment.size();
    if (blank == std::string_view::npos) break;
    in.remove_prefix(blank + 1);
  }
  return TrimSpace(std::string_view(rest.data(), static_cast<size_t>(out - rest.data())));
}

// Without white space other than the blank inside it, the trimmed rest is
// already what JoinBlankSegments would make of it.
bool OnlyBlanksInside(std::string_view text) {
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if ((b >= '\t' && b <= '\r') || b >= 0x80) return false;
  }
  return true;
}

// The line as views into raw, which may be rewritten in place.
ConfigLine ParseLine(std::span<char> raw, std::string_view sep) {
  using Kind = ConfigLine::Kind;
  sep = EffectiveSeparator(sep);
  std::string_view text = TrimSpace(std::string_view(raw.data(), raw.size()));
  if (text.empty()) return {};
  if (text.front() == '#') return {Kind::kComment, text, {}};
  size_t at = text.find(sep);
  if (at == std::string_view::npos) return {Kind::kEntry, text, {}};
  std::string_view key = TrimSpace(text.substr(0, at));
  // Any separator but the blank: the value is kept whole, further
  // separators included ("socket options=SO_RCVBUF=8192" stays as it is).
  std::string_view value = TrimSpace(text.substr(at + sep.size()));
  if (sep == kBlankSeparator && !OnlyBlanksInside(value)) {
    auto from = static_cast<size_t>(value.data() - raw.data());
    value = JoinBlankSegments(raw.subspan(from, value.size()));
  }
  return {Kind::kEntry, key, value};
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
void SplitLines(std::span<char> text, Fn&& each_line) {
  while (!text.empty()) {
    size_t end = std::min(std::string_view(text.data(), text.size()).find('\n'), text.size());
    each_line(text.first(end));
    text = text.subspan(std::min(end + 1, text.size()));
  }
}

// SplitLines over the file at path, reading it in chunks so that the whole
// text is never held. A line is valid during the call only.
template <class Fn>
Status ForEachLine(std::string_view path, Disk& disk, Fn&& each_line) {
  auto fd = OpenRegular(path, O_RDONLY, 0, Links::kFollow, disk);
  if (!fd) return Fail(fd.error());
  std::string buf;  // between reads: the start of a line not yet ended
  for (;;) {
    size_t have = buf.size();
    Result<size_t> n = 0;
    // Read straight into the buffer's tail, which is not filled in first.
    buf.resize_and_overwrite(have + kReadChunk, [&](char* data, size_t) {
      n = ReadSome(fd->Get(), std::span(data + have, kReadChunk), path, disk);
      return have + n.value_or(0);
    });
    if (!n) return Fail(n.error());
    if (*n == 0) {
      SplitLines(buf, each_line);
      return {};
    }
    size_t last = std::string_view(buf).substr(have).rfind('\n');
    if (last == std::string_view::npos) continue;
    size_t done = have + last + 1;
    SplitLines(std::span(buf).first(done), each_line);
    buf.erase(0, done);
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
  // The position of key's change, or changes_.size(). When the changes are
  // the file's own merged map (the Samba program's), its entries stand in
  // the order of their lines, so the entry after the last one found is the
  // likely one: trying it first spares a probe of the map's index, which
  // misses the cache when the map is large.
  size_t Find(std::string_view key) {
    auto it = next_ < changes_.size() && changes_.begin()[next_].first == key
                  ? changes_.begin() + next_
                  : changes_.find(key);
    if (it == changes_.end()) return changes_.size();
    next_ = static_cast<size_t>(it - changes_.begin()) + 1;
    return next_ - 1;
  }

  const ConfigMap& changes_;
  std::vector<bool> taken_;  // by position in changes_
  size_t next_ = 0;
};

// Each key's value on its last line. The map's index slots are fetched a
// few lines ahead, so that the cache misses of a large map overlap.
ConfigMap MergedMap(const std::vector<ConfigLine>& lines, size_t entries) {
  constexpr size_t kAhead = 8;
  ConfigMap merged;
  merged.reserve(entries);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i + kAhead < lines.size()) merged.prefetch(lines[i + kAhead].key);
    if (lines[i].kind == ConfigLine::Kind::kEntry) merged[lines[i].key] = lines[i].value;
  }
  return merged;
}

// The merged content: every line of the file in place, each change on the
// first line holding its key, the rest appended.
Result<std::string> MergedContent(std::string_view path, bool exists, const ConfigMap& changes,
                                  std::string_view sep, size_t file_size, Disk& disk) {
  std::string content;
  // An upper bound; pages never written are never touched.
  size_t bound = file_size;
  for (const auto& [key, value] : changes) bound += key.size() + sep.size() + value.size() + 2;
  content.reserve(bound);
  PendingChanges pending(changes);
  if (exists) {
    Status st = ForEachLine(path, disk, [&](std::span<char> raw) {
      ConfigLine line = ParseLine(raw, sep);
      const std::string* changed =
          line.kind == ConfigLine::Kind::kBlank ? nullptr : pending.Take(line.key);
      AppendLine(content, line.kind, line.key, changed ? *changed : line.value, sep);
    });
    if (!st) return Fail(st.error());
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
  parsed.text = std::make_unique<std::string>(std::move(*text));
  // Sized once, like the map below: a large array grown step by step is
  // copied again and again.
  parsed.lines.reserve(std::ranges::count(*parsed.text, '\n') + 1);
  size_t entries = 0;
  SplitLines(std::span(*parsed.text), [&](std::span<char> raw) {
    parsed.lines.push_back(ParseLine(raw, sep));
    entries += parsed.lines.back().kind == ConfigLine::Kind::kEntry;
  });
  parsed.merged = MergedMap(parsed.lines, entries);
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
  auto content = MergedContent(path, target->exists, changes, sep, target->size, disk);
  if (!content) return Fail(Error::Wrap("WriteConfig1", content.error()));
  return WriteFile(disk, path, *content, target->perm);
}

}  // namespace zeq
