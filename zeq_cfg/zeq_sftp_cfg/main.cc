// Tests: zeq_cfg/zeq_sftp_cfg/zeq_sftp_cfg_test.cc
//
// zeq_sftp_cfg: sets the SFTP listener's port from ftp.json. A missing
// document means there is nothing to do. The configuration is read and
// written as a line-map file, but its Port line is found and placed as the
// SSH daemon reads it (sshd_port.h).
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include "core/log.h"
#include "settings/decode.h"
#include "utils/config/config.h"
#include "utils/fileutils.h"
#include "zeq_cfg/zeq_sftp_cfg/sshd_port.h"
#include "zeq_cfg/zeq_sftp_cfg/usage.h"

namespace {

using zeq::Status;

constexpr std::string_view kSettingsPath = "/etc/xol/config/ftp.json";
constexpr std::string_view kSftpConfigPath = "/etc/ssh/sftpd_config";
constexpr mode_t kNewConfigPerm = 0644;
// The failures read as those of the line-map merge this edit stands in for.
constexpr std::string_view kStatContext = "WriteConfig";
constexpr std::string_view kReadContext = "WriteConfig1";

// This program's own copy of the ftp.json record: every field still has to
// decode, though only SftpPort is used.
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

Status Decode(FtpConf& c) {
  return zeq::settings::Load(kSettingsPath, {
      {"status", &c.Status},
      {"port_range_st", &c.PortRangeSt},
      {"port_range_en", &c.PortRangeEn},
      {"ftp_port", &c.FtpPort},
      {"sftp_status", &c.SftpStatus},
      {"sftp_port", &c.SftpPort},
      {"max_connection", &c.MaxConnection},
      {"max_connection_per_ip", &c.MaxConnectionPerIP},
      {"using_utf_8_status", &c.UsingUTF8Status},
      {"en_log_status", &c.EnLogStatus},
  });
}

// Replaces the configuration with its port set; a missing one is created
// holding the Port line alone. An existing file keeps its permission bits.
Status SetPort(uint16_t port) {
  if (!zeq::Exists(kSftpConfigPath)) {
    return zeq::WriteFile(kSftpConfigPath, zeq::sftp::WithPort({}, port), kNewConfigPerm);
  }
  struct stat st;
  if (::stat(std::string(kSftpConfigPath).c_str(), &st) != 0) {
    auto cause = zeq::Error::System("stat", kSftpConfigPath, errno);
    return zeq::Fail(zeq::Error::Wrap(kStatContext, std::move(cause)));
  }
  auto parsed = zeq::ParsConfig(kSftpConfigPath);
  if (!parsed) return zeq::Fail(zeq::Error::Wrap(kReadContext, parsed.error()));
  std::string content = zeq::sftp::WithPort(parsed->lines, port);
  return zeq::WriteFile(kSftpConfigPath, content, st.st_mode & 0777);
}

Status Run() {
  if (!zeq::Exists(kSettingsPath)) return {};
  FtpConf conf;
  if (Status st = Decode(conf); !st) return st;
  if (conf.SftpPort == 0) return {};
  return SetPort(conf.SftpPort);
}

}  // namespace

int main(int argc, char** argv) {
  zeq::cli::Handle(zeq::usage::kSftpCfg, argc, argv);
  if (Status st = Run(); !st) zeq::Fatal(st.error());
  return 0;
}
