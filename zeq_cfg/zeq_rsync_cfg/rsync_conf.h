// Tests: zeq_cfg/zeq_rsync_cfg/rsync_conf_test.cc,
//        zeq_cfg/zeq_rsync_cfg/zeq_rsync_cfg_test.cc
//
// The rsync service settings, rsync.json, as the management layer writes it,
// and the daemon's extension file, which takes four of them.
//
// The extension file is read and written line by line as the rsync daemon
// reads it, never through an INI reader: the daemon keeps "#", ";" and quotes
// inside a value, joins a line that ends in a backslash (blanks after it
// allowed) with the next unless it is a comment, and skips blanks and stray
// backslashes at the start of a line. A line the daemon reads as one (a
// logical line) is one unit here. The default part is every logical line before the first one that
// starts with "[". Only the first line of each managed name in the default
// part is rewritten, or a new one inserted; every other byte stays.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "settings/decode.h"

namespace zeq::rsync {

inline constexpr std::string_view kRsyncSettingsPath = "/etc/xol/config/rsync.json";

// The purpose label of the sealed rsync password: whoever seals it for this
// program (zeq_seal rsync/v1/password) must use the same text.
inline constexpr std::string_view kPasswordLabel = "rsync/v1/password";

struct RsyncConf {
  uint8_t Status = 0;  // not used
  uint16_t Port = 0;
  std::string AuthUsers;
  std::string Pwd;  // sealed or plain
  std::string UserName;
  std::string UserGroup;
};

// The record's fields by JSON key, bound to c: what LoadRsyncConf decodes.
std::vector<settings::Field> RsyncConfFields(RsyncConf& c);

Result<RsyncConf> LoadRsyncConf(std::string_view path = kRsyncSettingsPath);

// One parameter of the extension file's default part that the program sets.
struct DaemonParam {
  std::string_view name;
  std::string value;
};

// The parameters conf asks for, in the order they are set: uid, gid, port,
// auth users, each only when its field is not empty or 0.
std::vector<DaemonParam> ManagedParams(const RsyncConf& conf);

// One logical line of the default part.
struct DaemonLine {
  // kParam holds "=", kOther is any other entry (a directive such as
  // "&include", or a line the daemon ignores).
  enum class Kind { kBlank, kComment, kParam, kOther };
  Kind kind = Kind::kBlank;
  std::string_view text;  // without its line end; inner line ends included
  std::string_view end;   // "\n", "\r\n", or "" for the file's last line
  // A parameter line's name: the text before the first "=", after the
  // blanks and stray backslashes the daemon skips, trimmed; else empty.
  std::string_view name;
  // The daemon would join a line after this one to it: a last line whose
  // closing backslash found no next line.
  bool dangling = false;
};

// The extension file as the daemon reads it: the default part's lines, and
// the rest from the first section header on, untouched.
struct DaemonFile {
  std::vector<DaemonLine> global;
  std::string_view rest;
};
DaemonFile SplitDaemonFile(std::string_view text);

// The new text of the extension file: for each parameter in turn, the first
// default-part line with its exact name becomes "name = value" (keeping its
// line end); a missing one is inserted after the last parameter line of the
// default part (earlier insertions counted), else before the first section
// header, else at the end. A new line never follows one the daemon would
// join it to: a line without its line end gets one first, and a dangling
// line gets the new lines before it.
std::string SetDaemonParams(std::string_view text, const std::vector<DaemonParam>& params);

}  // namespace zeq::rsync
