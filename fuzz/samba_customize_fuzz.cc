// The customized options file's merge:
// - every line outside the sections headed exactly "[Global]" comes back
//   byte for byte, in its order (a last line gains its line feed);
// - after them stands one "[Global]" section, the only one, whose lines are
//   no headers, so the file ends in it;
// - a second merge of the result with the same entries gives the same text.
// A header is a line whose first character after white space is "[".
//
// Input: the entries, one per line, up to the first empty line; then the
// old file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "zeq_cfg/zeq_samba_cfg/customize.h"

namespace {

constexpr std::string_view kGlobal = "[Global]";

[[noreturn]] void Die(const std::string& what, const std::string& text) {
  std::fprintf(stderr, "%s; merged text:\n%s\n", what.c_str(), text.c_str());
  std::abort();
}

// The lines of text, each with its line feed; a last line without one
// counts.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t feed = text.find('\n');
    size_t end = feed == std::string_view::npos ? text.size() : feed + 1;
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
  return lines;
}

bool IsHeader(std::string_view line) { return zeq::TrimLeftSpace(line).starts_with('['); }
bool IsGlobalHeader(std::string_view line) { return zeq::TrimSpace(line) == kGlobal; }

// The lines of text outside its Global sections, each ending in a line feed.
std::string Kept(std::string_view text) {
  std::string kept;
  bool in_global = false;
  for (std::string_view line : Lines(text)) {
    if (IsHeader(line)) in_global = IsGlobalHeader(line);
    if (in_global) continue;
    kept += line;
    if (!line.ends_with('\n')) kept += '\n';
  }
  return kept;
}

void CheckMerge(std::string_view old, const std::string& merged) {
  std::string kept = Kept(old);
  if (!merged.starts_with(kept)) Die("a line outside Global not kept", merged);
  std::vector<std::string_view> rest = Lines(std::string_view(merged).substr(kept.size()));
  if (rest.empty() || rest.front() != std::string(kGlobal) + "\n") {
    Die("no Global after the kept lines", merged);
  }
  for (size_t i = 1; i < rest.size(); ++i) {
    if (IsHeader(rest[i])) Die("a header among the entries", merged);
    if (!rest[i].ends_with('\n')) Die("an entry without its line feed", merged);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> entries;
  while (!input.empty()) {
    size_t feed = input.find('\n');
    std::string_view entry = input.substr(0, feed);
    input.remove_prefix(feed == std::string_view::npos ? input.size() : feed + 1);
    if (entry.empty()) break;
    entries.emplace_back(entry);
  }
  std::string_view old = input;

  std::string merged = zeq::samba::CustomizeText(old, entries);
  CheckMerge(old, merged);
  if (zeq::samba::CustomizeText(merged, entries) != merged) {
    Die("a second merge changes the text", merged);
  }
  return 0;
}
