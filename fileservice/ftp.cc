/*
 * Decodes the FTP settings record, supplies the server's default entries and switches FTP logging
 * by commenting out or restoring rule lines with sed. FtpLogSwitch first reads the current state
 * from the rules; without a flag it stops there. With one, it edits the rules if they differ from
 * the wanted state, then hands a logger restart to RunEffect.
 */
#include "fileservice/ftp.h"

#include "core/text.h"
#include "settings/decode.h"
#include "utils/effects.h"
#include "utils/utils.h"

namespace zeq::fileservice {
namespace {

// Runs a program from the search path with its output captured and not
// shown; a start failure or non-zero exit is the error.
Result<std::string> RunQuiet(const std::string& name, const std::vector<std::string>& args) {
  return CmdRunQuiet(ShellWithCmd(std::nullopt, name, args));
}

// Success is always true, so the result type matches FtpLogSwitch, which can return a failed step
// unchanged.
Result<bool> Step(std::string_view context, const std::string& name,
                  const std::vector<std::string>& args) {
  auto run = RunQuiet(name, args);
  if (!run) return Fail(Error::Wrap(context, run.error()));
  return true;
}

}  // namespace

std::vector<settings::Field> FtpConfFields(FtpConf& c) {
  return {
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
  };
}

Result<FtpConf> LoadFtpConf(std::string_view path) {
  FtpConf c;
  if (Status st = settings::Load(path, FtpConfFields(c)); !st) return Fail(st.error());
  return c;
}

// Builds a fresh map on each call, so changing one result leaves later calls alone. Numbers and
// switches are text too, and the passive ports form one "low-high" entry, where FtpConf has two
// fields.
ConfigMap FtpServerDefaults() {
  return {
      {"Port", "21"},
      {"PassiveModePortRange", "55536-56559"},
      {"MaxConnection", "100"},
      {"MaxConnectionPerIP", "10"},
      {"SupportUTF8Client", "Yes"},
      {"UsingUTF8FileSystem", "Yes"},
      {"CharsetEncoding", "UTF-8"},
      {"EmptyPasswdLogin", "Yes"},
      {"TimeOut", "900"},
      {"DefaultMode", "SMB"},
      {"SecurityPolicy", "both"},
      {"EncryptionType", "both"},
      {"AnonymousLogin", "No"},
      {"NoLoginList", "0"},
      {"LogCommand", "Yes"},
      {"DoWtmpLog", "Yes"},
      {"SSLCertFile", "/etc/ssl/smbftpd/server.crt"},
      {"SSLKeyFile", "/etc/ssl/smbftpd/server.key"},
      {"ShareConfPath", "/etc/smbftpd/smbftpd-share.conf"},
      {"ServerName", ""},
  };
}

// Every rule line that holds "stop" is affected, whatever the module.
Result<bool> FtpLogSwitch(std::string_view /*module*/, std::optional<bool> enable) {
  const std::string rules(kLogRulesPath);
  auto printed = RunQuiet("sed", {"-n", "/stop/p", rules});
  if (!printed) return Fail(Error::Wrap("FtpLogSwitch", printed.error()));
  // Only the ends of the whole output are trimmed, so front() is the first visible character of
  // the first matching line. No match leaves it empty, which counts as not commented. The view
  // points into printed.
  std::string_view first = TrimSpace(*printed);
  bool commented = !first.empty() && first.front() == '#';
  if (!enable) return commented;
  if (*enable && !commented) {
    // Skipped when already commented: a second pass would turn "#x" into "##x", and one later
    // restore would leave "#x".
    if (auto st = Step("FtpLogSwitch2", "sed", {"-i", "/stop/s/^/#/", rules}); !st) return st;
  }
  if (!*enable && commented) {
    if (auto st = Step("FtpLogSwitch3", "sed", {"-i", "/stop/s/^#//", rules}); !st) return st;
  }
  // The logger must read its new rules before the FTP server's file changes.
  Status restarted = RunEffect({.words = {"systemctl", "restart", "rsyslog.service"},
                                .order = EffectOrder::kInRunOrder,
                                .act = []() -> Status {
                                  auto st = Step("FtpLogSwitch4", "systemctl",
                                                 {"restart", "rsyslog.service"});
                                  // The command's own error is replaced by the fixed message,
                                  // while the sed steps keep their cause.
                                  if (!st) return Fail(std::string(kLogSwitchFailed));
                                  return {};
                                }});
  if (!restarted) return Fail(restarted.error());
  // After a switch, true means success, not that logging is on: turning it off returns true as
  // well.
  return true;
}

}  // namespace zeq::fileservice
