// The rsync extension file's managed parameters set on any file, with any
// values the program accepts. Every line that is not one of the managed
// parameters comes back byte for byte in its place; each managed parameter's
// first line in the default part is "name = value"; the rest from the first
// section header on is untouched; a second run changes nothing.
//
// Input: byte 0 says which texts are set (bit 0 user_name, bit 1 user_group,
// bit 2 auth_users), bytes 1 and 2 are the port (big-endian, 0 unset), then
// the three texts, each ended by a line feed, then the file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "zeq_cfg/zeq_rsync_cfg/rsync_conf.h"
#include "zeq_cfg/zeq_rsync_cfg/value_check.h"

namespace {

using zeq::rsync::DaemonFile;
using zeq::rsync::DaemonLine;
using zeq::rsync::DaemonParam;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

// The next text up to a line feed, or the rest.
std::string_view TakeLine(std::string_view& in) {
  size_t lf = in.find('\n');
  std::string_view line = in.substr(0, lf);
  in.remove_prefix(lf == std::string_view::npos ? in.size() : lf + 1);
  return line;
}

// A text the program would refuse never reaches the file: it stays unset.
void SetIfAccepted(bool wanted, std::string_view value, std::string& field) {
  if (wanted && zeq::rsync::RequireDaemonValue("field", value)) field = value;
}

zeq::rsync::RsyncConf ConfFrom(std::string_view& in) {
  zeq::rsync::RsyncConf conf;
  auto flags = static_cast<uint8_t>(in[0]);
  conf.Port = static_cast<uint16_t>(static_cast<uint8_t>(in[1]) << 8 | static_cast<uint8_t>(in[2]));
  in.remove_prefix(3);
  SetIfAccepted(flags & 1, TakeLine(in), conf.UserName);
  SetIfAccepted(flags & 2, TakeLine(in), conf.UserGroup);
  SetIfAccepted(flags & 4, TakeLine(in), conf.AuthUsers);
  return conf;
}

std::string Joined(const DaemonFile& file) {
  std::string out;
  for (const DaemonLine& line : file.global) {
    out += line.text;
    out += line.end;
  }
  return out + std::string(file.rest);
}

// The default part's lines less the first parameter line of each managed
// name; with want_new, that line must read "name = value".
std::vector<DaemonLine> Unmanaged(const DaemonFile& file, const std::vector<DaemonParam>& params,
                                  bool want_new) {
  std::vector<DaemonLine> kept = file.global;
  for (const DaemonParam& p : params) {
    auto it = kept.begin();
    while (it != kept.end() && !(it->kind == DaemonLine::Kind::kParam && it->name == p.name)) ++it;
    if (it == kept.end()) {
      if (want_new) Die("no line for " + std::string(p.name));
      continue;
    }
    if (want_new && it->text != std::string(p.name) + " = " + p.value) {
      Die("line for " + std::string(p.name) + " reads " + std::string(it->text));
    }
    kept.erase(it);
  }
  return kept;
}

// A line end may only have been added to the old last line, which had none.
bool SameLine(const DaemonLine& was, const DaemonLine& now, bool was_last) {
  if (was.kind != now.kind || was.name != now.name) return false;
  std::string old_bytes = std::string(was.text) + std::string(was.end);
  std::string new_bytes = std::string(now.text) + std::string(now.end);
  if (old_bytes == new_bytes) return true;
  if (!was_last || !was.end.empty() || !new_bytes.starts_with(old_bytes)) return false;
  std::string_view added = std::string_view(new_bytes).substr(old_bytes.size());
  return added == "\n" || added == "\r\n";
}

void CheckKept(std::string_view before, std::string_view after,
               const std::vector<DaemonParam>& params) {
  DaemonFile old_file = zeq::rsync::SplitDaemonFile(before);
  DaemonFile new_file = zeq::rsync::SplitDaemonFile(after);
  if (Joined(old_file) != before || Joined(new_file) != after) Die("split loses bytes");
  if (new_file.rest != old_file.rest) Die("the part from the first header changed");
  std::vector<DaemonLine> was = Unmanaged(old_file, params, false);
  std::vector<DaemonLine> now = Unmanaged(new_file, params, true);
  if (was.size() != now.size()) Die("unmanaged line count changed");
  for (size_t i = 0; i < was.size(); ++i) {
    bool was_last = was[i].text.data() + was[i].text.size() == before.data() + before.size();
    if (!SameLine(was[i], now[i], was_last)) {
      Die("line " + std::to_string(i) + " \"" + std::string(was[i].text) + "\" became \"" +
          std::string(now[i].text) + "\"");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  zeq::rsync::RsyncConf conf = ConfFrom(in);
  std::vector<DaemonParam> params = zeq::rsync::ManagedParams(conf);
  std::string once = zeq::rsync::SetDaemonParams(in, params);
  if (zeq::rsync::SetDaemonParams(once, params) != once) Die("a second run changed the file");
  if (params.empty() && once != in) Die("nothing to set, yet the file changed");
  CheckKept(in, once, params);
  return 0;
}
