// The INI loader and writer: whatever the loader accepts, the written form
// loads back to the same sections, keys and values. Comments are not
// compared: a default section's comment with no key below it reads back as
// the next header's comment, or as a trailing comment, which is dropped.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "ini/ini.h"

namespace {

using Contents = std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>;

Contents ContentsOf(const zeq::ini::Document& doc) {
  Contents out;
  for (const auto& section : doc.Sections()) {
    out.push_back({section->Name(), {}});
    for (const zeq::ini::Key& key : section->Keys()) out.back().second.emplace_back(key.name, key.value);
  }
  return out;
}

[[noreturn]] void Die(const char* what, const std::string& written) {
  std::fprintf(stderr, "%s; written form:\n%s\n", what, written.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  zeq::Result<zeq::ini::Document> doc = zeq::ini::LoadText(text);
  if (!doc) return 0;
  std::string written = zeq::ini::Write(*doc);
  zeq::Result<zeq::ini::Document> again = zeq::ini::LoadText(written);
  if (!again) Die(("written form does not load: " + again.error().Text()).c_str(), written);
  if (ContentsOf(*again) != ContentsOf(*doc)) Die("written form loads back different", written);
  return 0;
}
