// Tests: zeq_cfg/zeq_sftp_cfg/zeq_sftp_cfg_test.cc
//
// zeq_sftp_cfg: sets the SFTP listener's port from ftp.json. A missing
// document means there is nothing to do. The configuration is read and
// written as a line-map file, but its Port line is found and placed as the
// SSH daemon reads it (sshd_port.h).
#include <cstdint>
#include <string>

#include "core/log.h"
#include "fileservice/ftp.h"
#include "settings/supplied.h"
#include "staging/staging.h"
#include "utils/config/config.h"
#include "utils/fileutils.h"
#include "zeq_cfg/zeq_sftp_cfg/sshd_port.h"
#include "zeq_cfg/zeq_sftp_cfg/usage.h"

namespace {

using zeq::Status;

constexpr std::string_view kSettingsPath = zeq::fileservice::kFtpSettingsPath;
constexpr std::string_view kSftpConfigPath = "/etc/ssh/sftpd_config";
// A read failure reads as one of the line-map merge this edit stands in for.
constexpr std::string_view kReadContext = "WriteConfig1";

// Replaces the configuration with its port set; a missing one is created
// holding the Port line alone. An existing file keeps its permission bits.
Status SetPort(uint16_t port) {
  auto target = zeq::StatConfigTarget(kSftpConfigPath);
  if (!target) return zeq::Fail(target.error());
  if (!target->exists) {
    return zeq::WriteFile(kSftpConfigPath, zeq::sftp::WithPort({}, port), target->perm);
  }
  auto parsed = zeq::ParsConfig(kSftpConfigPath);
  if (!parsed) return zeq::Fail(zeq::Error::Wrap(kReadContext, parsed.error()));
  return zeq::WriteFile(kSftpConfigPath, zeq::sftp::WithPort(parsed->lines, port), target->perm);
}

Status Run() {
  if (!zeq::settings::Present(kSettingsPath)) return {};
  // Every field of the shared record still has to decode, though only the
  // SFTP port is used.
  auto conf = zeq::fileservice::LoadFtpConf();
  if (!conf) return zeq::Fail(conf.error());
  if (conf->SftpPort == 0) return {};
  return SetPort(conf->SftpPort);
}

}  // namespace

int main(int argc, char** argv) {
  zeq::cli::RunOptions options = zeq::cli::HandleRun(zeq::usage::kSftpCfg, argc, argv);
  const zeq::staging::Plan plan = {
      .program = zeq::usage::kSftpCfg.name,
      .targets = {std::string(kSftpConfigPath)},
      .checker = {"/usr/sbin/sshd", "-t", "-f", std::string(kSftpConfigPath)},
      .document = std::string(kSettingsPath),
  };
  return zeq::staging::Main(plan, options, Run);
}
