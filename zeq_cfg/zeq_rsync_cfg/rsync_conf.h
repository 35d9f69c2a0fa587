// Tests: zeq_cfg/zeq_rsync_cfg/rsync_conf_test.cc,
//        zeq_cfg/zeq_rsync_cfg/zeq_rsync_cfg_test.cc
//
// The rsync service settings, rsync.json, as the management layer writes it,
// and the daemon's extension file, which takes four of them. The file is
// read as the daemon reads it (daemon_file.h); the managed parameters are set
// on every line where the daemon reads them as globals, every other byte
// stays.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "settings/decode.h"
#include "zeq_cfg/zeq_rsync_cfg/daemon_file.h"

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

// One global parameter of the extension file that the program sets.
struct DaemonParam {
  std::string_view name;
  std::string value;
};

// The parameters conf asks for, in the order they are set: uid, gid, port,
// auth users, each only when its field is not empty or 0.
std::vector<DaemonParam> ManagedParams(const RsyncConf& conf);

// The new text of the extension file: for each parameter in turn, every
// line the daemon reads as a global one that sets it (SetsParam) becomes
// "name = value", keeping its line end. When there is none (for a parameter
// read at start: none in the default part), one is inserted after the last
// parameter line of the default part (earlier insertions counted), else
// before the first section header, else at the end. A new line never
// follows one the daemon would join it to: a line without its line end gets
// one first, and a dangling line gets the new lines before it.
std::string SetDaemonParams(std::string_view text, const std::vector<DaemonParam>& params);

}  // namespace zeq::rsync
