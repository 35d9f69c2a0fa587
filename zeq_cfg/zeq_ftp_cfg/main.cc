// Tests: zeq_cfg/zeq_ftp_cfg/zeq_ftp_cfg_test.cc
//
// zeq_ftp_cfg: merges the FTP settings of ftp.json, always starting from the
// server defaults, into the FTP server's configuration, and switches FTP
// logging in the system logger's rules when the settings ask for it.
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/file.h"
#include "core/log.h"
#include "core/process.h"
#include "fileservice/ftp.h"
#include "openssl/keypair.h"
#include "staging/staging.h"
#include "utils/fileutils.h"
#include "zeq_cfg/zeq_ftp_cfg/usage.h"

namespace {

using zeq::Status;
namespace fs = zeq::fileservice;

constexpr std::string_view kServerConfigPath = "/etc/smbftpd/smbftpd.conf";
constexpr uint8_t kOn = 1;
constexpr uint8_t kOff = 2;

zeq::Result<std::string> HostName() {
  struct utsname names;
  if (::uname(&names) != 0) return zeq::Fail(zeq::Error::System("uname", "", errno));
  return std::string(names.nodename);
}

Status SwitchLogging(uint8_t status) {
  if (status != kOn && status != kOff) return {};
  auto switched = fs::FtpLogSwitch("smbftpd", status == kOn);
  if (!switched || !*switched) return zeq::Fail(std::string(fs::kLogSwitchFailed));
  return {};
}

// Steps 4 to 10 of a run: the settings over the defaults.
Status ApplySettings(const fs::FtpConf& conf, zeq::ConfigMap& table) {
  if (conf.FtpPort != 0) table["Port"] = std::to_string(conf.FtpPort);
  if (conf.UsingUTF8Status == kOn) table["UsingUTF8FileSystem"] = "Yes";
  if (conf.UsingUTF8Status == kOff) table["UsingUTF8FileSystem"] = "No";
  if (conf.MaxConnection != 0) table["MaxConnection"] = std::to_string(conf.MaxConnection);
  if (conf.MaxConnectionPerIP != 0) {
    table["MaxConnectionPerIP"] = std::to_string(conf.MaxConnectionPerIP);
  }
  if (conf.PortRangeSt != 0 && conf.PortRangeEn != 0) {
    table["PassiveModePortRange"] =
        std::to_string(conf.PortRangeSt) + "-" + std::to_string(conf.PortRangeEn);
  }
  auto host = HostName();
  if (!host) return zeq::Fail(host.error());
  table["ServerName"] = *host;
  // The certificate lines belong to whoever manages the certificates.
  table.erase("SSLCertFile");
  table.erase("SSLKeyFile");
  return {};
}

Status Run() {
  zeq::ConfigMap table = fs::FtpServerDefaults();
  auto conf = fs::LoadFtpConf();
  if (!conf) return zeq::Fail(conf.error());
  if (Status st = SwitchLogging(conf->EnLogStatus); !st) return st;
  if (Status st = ApplySettings(*conf, table); !st) return st;
  return zeq::WriteConfig(kServerConfigPath, table);
}

// A key pair that could not be made does not stop the run. Its line is on
// standard output in a real run, as it always was; a preview's standard
// output holds item lines only, and with --json it is one of the warnings.
void ReportKeyPair(const Status& made, const zeq::cli::RunOptions& options,
                   zeq::staging::Report& report) {
  if (made) return;
  if (options.json) {
    report.warnings.push_back(made.error().Text());
    return;
  }
  (void)zeq::WriteAll(options.Preview() ? STDERR_FILENO : STDOUT_FILENO,
                      made.error().Text() + "\n");
}

}  // namespace

int main(int argc, char** argv) {
  zeq::cli::RunOptions options = zeq::cli::HandleRun(zeq::usage::kFtpCfg, argc, argv);
  // The run may make the appliance's private key.
  if (Status st = zeq::MakeUndumpable(); !st) zeq::Fatal(st.error());
  // The key pair is never shown: a new one is random, so no preview could
  // tell the real run's.
  const zeq::staging::Plan plan = {
      .program = zeq::usage::kFtpCfg.name,
      .targets = {std::string(kServerConfigPath), std::string(fs::kLogRulesPath),
                  std::string(zeq::keypair::kPrivateKeyPath),
                  std::string(zeq::keypair::kPublicKeyPath)},
      .secrets = {std::string(zeq::keypair::kPrivateKeyPath),
                  std::string(zeq::keypair::kPublicKeyPath)},
      .document = std::string(fs::kFtpSettingsPath),
  };
  // The start-up step: the appliance's key pair, when it is missing. It
  // belongs to the appliance, not to the FTP settings, so a real run makes
  // it whatever the settings then do; a preview only shows it, after the
  // run's own steps, so that it is not among the files the logger's restart
  // follows (in the real run it is no part of the install).
  zeq::staging::Report report;
  if (!options.Preview()) ReportKeyPair(zeq::keypair::EnsureKeyPair(), options, report);
  auto run = [&options, &report]() -> Status {
    Status st = Run();
    if (st && options.Preview()) ReportKeyPair(zeq::keypair::EnsureKeyPair(), options, report);
    return st;
  };
  return zeq::staging::Main(plan, options, run, report);
}
