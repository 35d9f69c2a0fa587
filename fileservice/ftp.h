// Tests: zeq_cfg/zeq_ftp_cfg/zeq_ftp_cfg_test.cc (the record directly, the rest through
// the program)
//
// The FTP settings module: the ftp.json record, the server defaults every run
// starts from, and the switch of FTP logging in the system logger's rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "settings/decode.h"
#include "utils/fileutils.h"

namespace zeq::fileservice {

inline constexpr std::string_view kFtpSettingsPath = "/etc/xol/config/ftp.json";
inline constexpr std::string_view kLogRulesPath = "/etc/rsyslog.d/40-module-log.conf";

struct FtpConf {
  uint8_t Status = 0;
  uint16_t PortRangeSt = 0;
  uint16_t PortRangeEn = 0;
  uint16_t FtpPort = 0;
  uint8_t SftpStatus = 0;
  uint16_t SftpPort = 0;
  uint64_t MaxConnection = 0;
  uint64_t MaxConnectionPerIP = 0;
  uint8_t UsingUTF8Status = 0;
  uint8_t EnLogStatus = 0;
};

// The record's fields by JSON key, bound to c: what LoadFtpConf decodes.
std::vector<settings::Field> FtpConfFields(FtpConf& c);

// Reads and strictly decodes ftp.json.
Result<FtpConf> LoadFtpConf(std::string_view path = kFtpSettingsPath);

// The server's 20 default entries.
ConfigMap FtpServerDefaults();

// How a failed switch reads; a failed logger restart held back until the
// run installs its files (utils/effects.h) fails so too.
inline constexpr std::string_view kLogSwitchFailed = "ftp switch log configuration failed";

// With no flag: whether FTP logging is on (the first rule line holding
// "stop" is commented out). With a flag: comment out (true) or restore
// (false) every such line, then restart the system logger.
Result<bool> FtpLogSwitch(std::string_view module, std::optional<bool> enable = std::nullopt);

}  // namespace zeq::fileservice
