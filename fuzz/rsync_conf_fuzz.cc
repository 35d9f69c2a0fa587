// The rsync extension file's managed parameters set on any file, with any
// values the program accepts. Every line but the managed lines of the global
// parts (the default part, [global] sections, what follows an &include)
// comes back byte for byte in its place, read the same way; every managed
// line reads "name = value", at least one is read (the port's in the default
// part), so the last setting the daemon reads is the new value; a second run
// changes nothing.
//
// Input: byte 0 says which texts are set (bit 0 user_name, bit 1 user_group,
// bit 2 auth_users), bytes 1 and 2 are the port (big-endian, 0 unset), then
// the three texts, each ended by a line feed, then the file.
#include <algorithm>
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

std::string Joined(const std::vector<DaemonLine>& lines) {
  std::string out;
  for (const DaemonLine& line : lines) {
    out += line.text;
    out += line.end;
  }
  return out;
}

// The managed parameter line sets, if any.
const DaemonParam* Managed(const DaemonLine& line, const std::vector<DaemonParam>& params) {
  if (!line.global) return nullptr;
  for (const DaemonParam& p : params) {
    if (zeq::rsync::SetsParam(line, p.name)) return &p;
  }
  return nullptr;
}

// Every line of the file but the managed ones. With want_new, each managed
// line must read "name = value", and each parameter must have one the
// daemon reads.
std::vector<DaemonLine> Unmanaged(const DaemonFile& file, const std::vector<DaemonParam>& params,
                                  bool want_new) {
  std::vector<DaemonLine> kept;
  std::vector<std::string_view> read;
  for (const auto* part : {&file.global, &file.sections}) {
    for (const DaemonLine& line : *part) {
      const DaemonParam* p = Managed(line, params);
      if (p == nullptr) {
        kept.push_back(line);
        continue;
      }
      if (want_new && line.text != std::string(p->name) + " = " + p->value) {
        Die("line for " + std::string(p->name) + " reads " + std::string(line.text));
      }
      if (part == &file.global || !zeq::rsync::ReadAtStart(p->name)) read.push_back(p->name);
    }
  }
  for (const DaemonParam& p : params) {
    if (want_new && std::find(read.begin(), read.end(), p.name) == read.end()) {
      Die("no line the daemon reads for " + std::string(p.name));
    }
  }
  return kept;
}

// A line end may only have been added to the old last line, which had none.
bool SameLine(const DaemonLine& was, const DaemonLine& now, bool was_last) {
  if (was.kind != now.kind || was.name != now.name || was.global != now.global) return false;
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
  for (const auto& [file, text] : {std::pair{&old_file, before}, std::pair{&new_file, after}}) {
    if (Joined(file->global) + std::string(file->rest) != text || Joined(file->sections) != file->rest) {
      Die("split loses bytes");
    }
  }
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
