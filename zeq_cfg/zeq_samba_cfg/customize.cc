#include "zeq_cfg/zeq_samba_cfg/customize.h"

#include <sys/types.h>

#include <cerrno>
#include <unordered_map>

#include "core/file.h"
#include "core/line_rules.h"
#include "core/log.h"
#include "core/text.h"
#include "utils/config/config.h"

namespace zeq::samba {
namespace {

constexpr std::string_view kGlobalHeader = "[Global]";
constexpr std::string_view kAssign = " = ";
// Characters that make Samba read a line's start as something else than a
// parameter name: a section header or a comment.
constexpr std::string_view kNotANameStart = "[#;";
constexpr mode_t kCustomizeMode = 0644;

bool IsSectionHeader(std::string_view line) { return TrimSpace(line).starts_with('['); }

// Appends old's lines outside every "Global" section to out, each with its
// line feed, unchanged.
void AppendKeptLines(std::string& out, std::string_view old) {
  bool in_global = false;
  while (!old.empty()) {
    size_t end = old.find('\n');
    end = end == std::string_view::npos ? old.size() : end + 1;
    std::string_view line = old.substr(0, end);
    if (IsSectionHeader(line)) in_global = TrimSpace(line) == kGlobalHeader;
    if (!in_global) out += line;
    old.remove_prefix(end);
  }
}

using Entries = std::vector<std::pair<std::string, std::string>>;

// The entries to write: each key once, where it first came, with its last
// value.
Entries CollectEntries(const std::vector<std::string>& texts) {
  Entries entries;
  std::unordered_map<std::string, size_t> at;
  for (const std::string& text : texts) {
    auto entry = SplitCustomizeEntry(text);
    if (!entry) continue;
    auto [it, added] = at.try_emplace(entry->first, entries.size());
    if (added) {
      entries.push_back(std::move(*entry));
    } else {
      entries[it->second].second = std::move(entry->second);
    }
  }
  return entries;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> SplitCustomizeEntry(std::string_view text) {
  // A line break anywhere, even where trimming would take it away, marks a
  // text that was not meant as one option.
  if (HoldsLineBreak(text)) return std::nullopt;
  text = TrimSpace(text);
  size_t eq = text.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view key = TrimSpace(text.substr(0, eq));
  std::string_view value = TrimSpace(text.substr(eq + 1));
  if (key.empty() || kNotANameStart.find(key.front()) != std::string_view::npos) {
    return std::nullopt;
  }
  if (EndsInBackslash(value)) return std::nullopt;
  return std::pair{std::string(key), std::string(value)};
}

std::string CustomizeText(std::string_view old, const std::vector<std::string>& entries) {
  std::string out;
  AppendKeptLines(out, old);
  if (!out.empty() && !out.ends_with('\n')) out += '\n';
  out += kGlobalHeader;
  out += '\n';
  for (const auto& [key, value] : CollectEntries(entries)) {
    out += key;
    out += kAssign;
    out += value;
    out += '\n';
  }
  return out;
}

namespace {

// The file's text; a missing file reads as empty. Any other failure (an I/O
// error, no permission, not a regular file) is no reason to wipe the shares
// and comments the file may hold.
Result<std::string> ReadCustomizeFile() {
  auto old = ReadFile(kCustomizePath);
  if (!old && old.error().Errno() == ENOENT) return std::string();
  return old;
}

Status RewriteCustomizeFile(const std::vector<std::string>& entries) {
  auto old = ReadCustomizeFile();
  if (!old) return Fail(old.error());
  return WriteFile(kCustomizePath, CustomizeText(*old, entries), kCustomizeMode);
}

}  // namespace

void setCustomizeConf(const std::vector<std::string>& entries) {
  // The caller goes on regardless; the diagnostic is the only trace.
  if (Status st = RewriteCustomizeFile(entries); !st) {
    Diag(Level::kError, "Failed to write file",
         {{"path", kCustomizePath}, {"err", st.error().Text()}});
  }
}

}  // namespace zeq::samba
