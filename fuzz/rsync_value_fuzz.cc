// The rsync program's value check against the daemon's reading of the
// extension file: a value the check accepts is written bare on its own
// line ("name = value", no quote added, nothing dropped), the daemon's
// reading of that line (the text after the first "=", white space trimmed)
// gives the value unchanged, and the lines around it stay as they were.
//
// Input: the first byte picks the parameter the program would set; the rest
// is the value.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zeq_cfg/zeq_rsync_cfg/rsync_conf.h"
#include "zeq_cfg/zeq_rsync_cfg/value_check.h"

namespace {

using zeq::rsync::DaemonLine;

constexpr std::string_view kNames[] = {"uid", "gid", "auth users"};
constexpr std::string_view kBefore = "# kept\nport = 873\n";
constexpr std::string_view kRest = "[backup]\npath = /srv/backup\n";

[[noreturn]] void Die(const char* what, const std::string& written) {
  std::fprintf(stderr, "%s; written form:\n%s\n", what, written.c_str());
  std::abort();
}

// The daemon's white space.
constexpr std::string_view kWhite = " \t\r\v\f";

std::string_view DaemonValue(std::string_view line) {
  line.remove_prefix(line.find('=') + 1);
  size_t first = line.find_first_not_of(kWhite);
  if (first == std::string_view::npos) return {};
  return line.substr(first, line.find_last_not_of(kWhite) - first + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view name = kNames[data[0] % std::size(kNames)];
  std::string_view value(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (!zeq::rsync::RequireDaemonValue("value", value)) return 0;

  std::string text = std::string(kBefore) + std::string(kRest);
  std::string written = zeq::rsync::SetDaemonParams(text, {{name, std::string(value)}});
  std::string want = std::string(kBefore) + std::string(name) + " = " + std::string(value) +
                     "\n" + std::string(kRest);
  if (written != want) Die("accepted value not written bare on its own line", written);
  zeq::rsync::DaemonFile file = zeq::rsync::SplitDaemonFile(written);
  if (file.rest != kRest || file.global.size() != 3) Die("written value joins other lines", written);
  const DaemonLine& set = file.global[2];
  if (set.kind != DaemonLine::Kind::kParam || set.name != name || set.dangling) {
    Die("written line is not read as the parameter", written);
  }
  if (DaemonValue(set.text) != value) Die("the daemon reads another value", written);
  return 0;
}
