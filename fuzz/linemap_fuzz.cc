// The line-map merge: parse a file, merge changes for some of its keys and
// one new key, parse the result. Every line the changes do not manage comes
// back in its place with the same kind, key and value; each changed key's
// first line holds the new value; the new key is appended.
//
// Input: the first byte picks the separator (the blank, or "=") and which
// keys change; the rest is the file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "fuzz/scratch_file.h"
#include "utils/fileutils.h"

namespace {

constexpr std::string_view kNewKey = "zeq_fuzz_new_key";
constexpr std::string_view kNewValue = "appended";

[[noreturn]] void Die(const std::string& what, size_t line) {
  std::fprintf(stderr, "line %zu: %s\n", line, what.c_str());
  std::abort();
}

bool IsHeader(std::string_view key) {
  return !key.empty() && key.front() == '[' && key.back() == ']';
}

// Every stride-th distinct entry key changes to "v<n>"; headers stay alone.
zeq::ConfigMap PickChanges(const zeq::ParsedConfig& parsed, size_t stride) {
  zeq::ConfigMap changes;
  size_t n = 0;
  for (const zeq::ConfigLine& line : parsed.lines) {
    if (line.kind != zeq::ConfigLine::Kind::kEntry || IsHeader(line.key)) continue;
    if (changes.find(line.key) != changes.end() || n++ % stride != 0) continue;
    changes[line.key] = "v" + std::to_string(n);
  }
  changes[kNewKey] = kNewValue;
  return changes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view sep = data[0] & 1 ? "=" : zeq::kBlankSeparator;
  size_t stride = 1 + (data[0] >> 1) % 4;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (text.find(kNewKey) != std::string_view::npos) return 0;
  const std::string& path = zeq::fuzz::ScratchFile("linemap");
  zeq::fuzz::WriteScratch(path, text);

  zeq::Result<zeq::ParsedConfig> before = zeq::ParsConfig(path, sep);
  if (!before) Die("cannot parse: " + before.error().Text(), 0);
  zeq::ConfigMap changes = PickChanges(*before, stride);
  if (zeq::Status st = zeq::WriteConfig(path, changes, sep); !st) Die("merge failed: " + st.error().Text(), 0);
  zeq::Result<zeq::ParsedConfig> after = zeq::ParsConfig(path, sep);
  if (!after) Die("cannot parse the merge: " + after.error().Text(), 0);

  const auto& old_lines = before->lines;
  const auto& new_lines = after->lines;
  if (new_lines.size() != old_lines.size() + 1) Die("line count " + std::to_string(new_lines.size()), 0);
  std::set<std::string_view> taken;
  for (size_t i = 0; i < old_lines.size(); ++i) {
    const zeq::ConfigLine& was = old_lines[i];
    const zeq::ConfigLine& now = new_lines[i];
    if (now.kind != was.kind || now.key != was.key) Die("line moved or changed kind or key", i);
    auto change = was.kind == zeq::ConfigLine::Kind::kEntry ? changes.find(was.key) : changes.end();
    bool managed = change != changes.end() && taken.insert(was.key).second;
    std::string_view want = managed ? std::string_view(change->second) : was.value;
    if (now.value != want) Die("value \"" + std::string(now.value) + "\" for \"" + std::string(want) + "\"", i);
  }
  const zeq::ConfigLine& last = new_lines.back();
  if (last.key != kNewKey || last.value != kNewValue) Die("new key not appended", new_lines.size());
  return 0;
}
