// The rsync program's value check against the INI form: a value the check
// accepts is written bare (no quote added, nothing dropped) on its key's
// line, and the written document loads back with that value unchanged and
// the keys after it untouched, so the daemon, which reads the line as it
// stands, gets exactly the value that was sent.
//
// Input: the first byte picks the key the program would set; the rest is
// the value.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ini/ini.h"
#include "zeq_cfg/zeq_rsync_cfg/value_check.h"

namespace {

constexpr std::string_view kKeys[] = {"uid", "gid", "auth users"};
constexpr std::string_view kNextKey = "port";
constexpr std::string_view kNextValue = "873";
constexpr std::string_view kModule = "backup";
constexpr std::string_view kModuleKey = "path";
constexpr std::string_view kModuleValue = "/srv/backup";

[[noreturn]] void Die(const char* what, const std::string& written) {
  std::fprintf(stderr, "%s; written form:\n%s\n", what, written.c_str());
  std::abort();
}

// The extension file as the program leaves it: the value first in the
// default section, a key after it and a module section below.
zeq::ini::Document Extension(std::string_view key, std::string_view value) {
  zeq::ini::Document doc;
  zeq::ini::Section& global = doc.GetSection("");
  global.GetKey(key).value = value;
  global.GetKey(kNextKey).value = kNextValue;
  doc.GetSection(kModule).GetKey(kModuleKey).value = kModuleValue;
  return doc;
}

// Whether the first line of written is key, blanks, "= " and the value as
// it stands.
bool WrittenBare(const std::string& written, std::string_view key, std::string_view value) {
  std::string_view line(written);
  line = line.substr(0, line.find('\n'));
  if (!line.starts_with(key)) return false;
  line.remove_prefix(key.size());
  size_t blanks = line.find_first_not_of(' ');
  if (blanks == 0 || blanks == std::string_view::npos) return false;
  line.remove_prefix(blanks);
  return line.starts_with("= ") && line.substr(2) == value;
}

bool LoadsBack(const zeq::ini::Document& doc, std::string_view key, std::string_view value) {
  const zeq::ini::Section* global = doc.FindSection("");
  const zeq::ini::Section* module = doc.FindSection(kModule);
  if (global == nullptr || module == nullptr || doc.Sections().size() != 2) return false;
  if (global->Keys().size() != 2 || module->Keys().size() != 1) return false;
  const zeq::ini::Key* set = global->FindKey(key);
  const zeq::ini::Key* next = global->FindKey(kNextKey);
  const zeq::ini::Key* path = module->FindKey(kModuleKey);
  return set != nullptr && set->value == value && next != nullptr && next->value == kNextValue &&
         path != nullptr && path->value == kModuleValue;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view key = kKeys[data[0] % std::size(kKeys)];
  std::string_view value(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (!zeq::rsync::RequireDaemonValue("value", value)) return 0;

  std::string written = zeq::ini::Write(Extension(key, value));
  if (!WrittenBare(written, key, value)) Die("accepted value not written bare", written);
  zeq::Result<zeq::ini::Document> loaded = zeq::ini::LoadText(written);
  if (!loaded) Die(("written form does not load: " + loaded.error().Text()).c_str(), written);
  if (!LoadsBack(*loaded, key, value)) Die("accepted value loads back different", written);
  return 0;
}
