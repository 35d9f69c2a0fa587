// Tests: utils/fileutils_test.cc
//
// WriteConfig merges in one pass over the file, read in chunks: each line is
// parsed into views of the text, looked up among the changes (a hash map, so
// the cost is linear in lines plus changes), and written to the new content
// at once. A change is spent on the first line that holds its key; those no
// line held are appended. Neither the file's text nor its lines are kept, so
// a merge holds little more than the new content and the changes.
#include "utils/fileutils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdint>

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

// One line seen through views into the text read; the rare value that the
// blank-separator rule rewrites is kept in owned.
struct LineView {
  ConfigLine::Kind kind = ConfigLine::Kind::kBlank;
  std::string_view key;
  std::string_view value;
  std::string owned;
};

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

// Without white space other than the blank inside it, the trimmed rest is
// already what BlankSeparatedValue would make of it.
bool OnlyBlanksInside(std::string_view text) {
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if ((b >= '\t' && b <= '\r') || b >= 0x80) return false;
  }
  return true;
}

void ParseLine(std::string_view line, std::string_view sep, LineView& out) {
  sep = EffectiveSeparator(sep);
  std::string_view text = TrimSpace(line);
  out.value = {};
  if (text.empty()) {
    out.kind = ConfigLine::Kind::kBlank;
    out.key = {};
    return;
  }
  out.kind = text.front() == '#' ? ConfigLine::Kind::kComment : ConfigLine::Kind::kEntry;
  size_t at = out.kind == ConfigLine::Kind::kEntry ? text.find(sep) : std::string_view::npos;
  if (at == std::string_view::npos) {
    out.key = text;
    return;
  }
  out.key = TrimSpace(text.substr(0, at));
  // Any separator but the blank: the value is kept whole, further
  // separators included ("socket options=SO_RCVBUF=8192" stays as it is).
  std::string_view rest = TrimSpace(text.substr(at + sep.size()));
  if (sep != kBlankSeparator || OnlyBlanksInside(rest)) {
    out.value = rest;
    return;
  }
  out.owned = BlankSeparatedValue(rest);
  out.value = out.owned;
}

void AppendLine(std::string& out, ConfigLine::Kind kind, std::string_view key,
                std::string_view value, std::string_view sep) {
  if (kind == ConfigLine::Kind::kBlank) {
    out += '\n';
    return;
  }
  bool header = !key.empty() && key.front() == '[' && key.back() == ']';
  out += key;
  if (!header && !key.starts_with('#')) {
    out += EffectiveSeparator(sep);
    out += value;
  }
  out += '\n';
}

// The status check ParsConfig makes before it opens the file.
Status CheckRegular(std::string_view path) {
  struct stat st;
  if (::stat(std::string(path).c_str(), &st) != 0) return Fail(Error::System("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return Fail(Error(std::string(kNotAFile)));
  return {};
}

// Calls each_line for every line of the file, a last line without a line
// feed included, reading it in chunks so that the whole text is never held.
// A line is a view into the buffer, valid during the call only.
template <class Fn>
Status ForEachLine(std::string_view path, Fn&& each_line) {
  auto fd = OpenFile(path, O_RDONLY);
  if (!fd) return Fail(fd.error());
  std::string buf;  // between reads: the start of a line not yet ended
  for (;;) {
    size_t have = buf.size();
    ssize_t n = 0;
    // Read straight into the buffer's tail, which is not filled in first.
    buf.resize_and_overwrite(have + kReadChunk, [&](char* data, size_t) {
      n = ::read(fd->Get(), data + have, kReadChunk);
      return have + static_cast<size_t>(std::max<ssize_t>(n, 0));
    });
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::System("read", path, errno));
    if (n == 0) {
      if (!buf.empty()) each_line(std::string_view(buf));
      return {};
    }
    size_t start = 0;
    for (size_t end = have; (end = buf.find('\n', end)) != std::string::npos; ++end) {
      each_line(std::string_view(buf).substr(start, end - start));
      start = end + 1;
    }
    buf.erase(0, start);
  }
}

// Which changes have found their line. The merge visits each line once; a
// change is spent on the first line that holds its key. Spent changes are
// remembered by the address of their entry in the (unchanging) map, in a
// flat open-addressing table: one word per slot, at most half of them used.
class ChangeSlots {
 public:
  explicit ChangeSlots(const ConfigMap& changes) : changes_(changes) {
    size_t slots = 16;
    while (slots < 2 * changes.size()) slots *= 2;
    spent_.assign(slots, nullptr);
    shift_ = 64 - std::countr_zero(slots);
  }

  // The new value for key if a change holds it and is not spent yet; spends it.
  const std::string* Take(std::string_view key) {
    if (changes_.empty()) return nullptr;
    probe_.assign(key);  // the map looks up std::string keys only
    auto it = changes_.find(probe_);
    if (it == changes_.end() || !Spend(&*it)) return nullptr;
    return &it->second;
  }

  // The changes no line held, in key order so that reruns are byte-identical.
  std::vector<const ConfigMap::value_type*> Unspent() const {
    std::vector<const ConfigMap::value_type*> left;
    if (spent_count_ == changes_.size()) return left;
    for (const auto& change : changes_) {
      if (!IsSpent(&change)) left.push_back(&change);
    }
    std::sort(left.begin(), left.end(), [](auto* a, auto* b) { return a->first < b->first; });
    return left;
  }

 private:
  size_t Home(const void* entry) const {
    return (reinterpret_cast<uintptr_t>(entry) * 0x9E3779B97F4A7C15ull) >> shift_;
  }
  // False when already spent.
  bool Spend(const void* entry) {
    size_t mask = spent_.size() - 1;
    for (size_t i = Home(entry);; i = (i + 1) & mask) {
      if (spent_[i] == entry) return false;
      if (spent_[i] == nullptr) {
        spent_[i] = entry;
        ++spent_count_;
        return true;
      }
    }
  }
  bool IsSpent(const void* entry) const {
    size_t mask = spent_.size() - 1;
    for (size_t i = Home(entry); spent_[i] != nullptr; i = (i + 1) & mask) {
      if (spent_[i] == entry) return true;
    }
    return false;
  }

  const ConfigMap& changes_;
  std::vector<const void*> spent_;
  size_t spent_count_ = 0;
  int shift_ = 0;
  std::string probe_;
};

// The merged content: every line of the file in place, each change on the
// first line holding its key, the rest appended.
Result<std::string> MergedContent(std::string_view path, bool exists, const ConfigMap& changes,
                                  std::string_view sep, size_t file_size) {
  std::string content;
  // An upper bound; pages never written are never touched.
  size_t bound = file_size;
  for (const auto& [key, value] : changes) bound += key.size() + sep.size() + value.size() + 2;
  content.reserve(bound);
  ChangeSlots slots(changes);
  if (exists) {
    LineView line;
    Status st = ForEachLine(path, [&](std::string_view raw) {
      ParseLine(raw, sep, line);
      const std::string* changed =
          line.kind == ConfigLine::Kind::kBlank ? nullptr : slots.Take(line.key);
      AppendLine(content, line.kind, line.key, changed ? *changed : line.value, sep);
    });
    if (!st) return Fail(st.error());
  }
  for (const auto* change : slots.Unspent()) {
    AppendLine(content, ConfigLine::Kind::kEntry, change->first, change->second, sep);
  }
  return content;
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
  LineView view;
  ParseLine(line, sep, view);
  return {view.kind, std::string(view.key), std::string(view.value)};
}

void AppendConfigLine(std::string& out, const ConfigLine& line, std::string_view sep) {
  AppendLine(out, line.kind, line.key, line.value, sep);
}

Result<ParsedConfig> ParsConfig(std::string_view path, std::string_view sep) {
  if (Status st = CheckRegular(path); !st) return Fail(st.error());
  ParsedConfig parsed;
  LineView view;
  size_t entries = 0;
  Status st = ForEachLine(path, [&](std::string_view raw) {
    ParseLine(raw, sep, view);
    parsed.lines.push_back({view.kind, std::string(view.key), std::string(view.value)});
    entries += view.kind == ConfigLine::Kind::kEntry;
  });
  if (!st) return Fail(st.error());
  // Sized once: growing a large map step by step rehashes it again and again.
  parsed.merged.reserve(entries);
  for (const ConfigLine& line : parsed.lines) {
    if (line.kind == ConfigLine::Kind::kEntry) parsed.merged.insert_or_assign(line.key, line.value);
  }
  return parsed;
}

Status WriteConfig(std::string_view path, const ConfigMap& changes, std::string_view sep) {
  bool exists = Exists(path);
  mode_t perm = kNewConfigPerm;
  size_t size = 0;
  if (exists) {
    struct stat st;
    if (::stat(std::string(path).c_str(), &st) != 0) {
      return Fail(Error::Wrap("WriteConfig", Error::System("stat", path, errno)));
    }
    if (S_ISDIR(st.st_mode)) {
      return Fail(Error::Wrap("WriteConfig1", Error(std::string(kNotAFile))));
    }
    perm = st.st_mode & 0777;
    size = static_cast<size_t>(st.st_size);
  }
  auto content = MergedContent(path, exists, changes, sep, size);
  if (!content) return Fail(Error::Wrap("WriteConfig1", content.error()));
  return WriteFile(path, *content, perm);
}

}  // namespace zeq
