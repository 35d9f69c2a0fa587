// Tests: zeq_cfg/zeq_rsync_cfg/zeq_rsync_cfg_test.cc
//
// The rsync service settings, rsync.json, as the management layer writes it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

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

Result<RsyncConf> LoadRsyncConf(std::string_view path = kRsyncSettingsPath);

}  // namespace zeq::rsync
