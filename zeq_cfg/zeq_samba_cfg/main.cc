// Tests: zeq_cfg/zeq_samba_cfg/zeq_samba_cfg_test.cc
//
// zeq_samba_cfg: turns smb.json into Samba global options in the extension
// file, and on request rebuilds the customized options file and includes it.
// Only the options the settings ask for change; every other line of the
// extension file stays in its place.
#include <string>

#include "core/line_rules.h"
#include "core/log.h"
#include "fileservice/fileservice.h"
#include "staging/staging.h"
#include "utils/fileutils.h"
#include "utils/utils.h"
#include "zeq_cfg/zeq_samba_cfg/customize.h"
#include "zeq_cfg/zeq_samba_cfg/options.h"
#include "zeq_cfg/zeq_samba_cfg/usage.h"

namespace {

using zeq::Status;
namespace fs = zeq::fileservice;

constexpr std::string_view kExtendPath = "/etc/samba/smb-extend.conf";
constexpr std::string_view kSeparator = "=";
constexpr uint8_t kEncryptDefault = 3;
// Both paths are fixed texts of ours; nothing from the settings reaches the
// command line.
constexpr std::string_view kDeleteEncryptTemplate = "sed -i '/^smb encrypt.*/d' '%s'";

// These texts become values on lines of the extension file. Samba ends a
// value at a line break and joins the next line to one ending in a
// backslash, so such a text could add option lines of its own or swallow
// the line after it. The message names the field, not the value.
Status RefuseLineHazards(const fs::SambaConf& conf) {
  const std::pair<const char*, const std::string*> fields[] = {
      {"work_group", &conf.WorkGroup},
      {"win_server_name", &conf.WinServerName},
      {"veto_files", &conf.VetoFiles},
  };
  for (const auto& [key, text] : fields) {
    if (Status st = zeq::RequireOneWholeLine(key, *text); !st) return st;
  }
  return {};
}

// Lets Samba's own default for "smb encrypt" apply again. The result is not
// looked at: the runner's echo lines are the only trace of a failure.
void DeleteEncryptLines() {
  std::string line(kDeleteEncryptTemplate);
  line.replace(line.find("%s"), 2, kExtendPath);
  (void)zeq::ShellExec(line);
}

Status Run() {
  auto conf = fs::LoadSambaConf();
  if (!conf) return zeq::Fail(conf.error());
  if (Status st = RefuseLineHazards(*conf); !st) return st;
  if (conf->EncryptPasswords == kEncryptDefault) DeleteEncryptLines();
  auto parsed = zeq::ParsConfig(kExtendPath, kSeparator);
  if (!parsed) return zeq::Fail(parsed.error());
  zeq::ConfigMap options = std::move(parsed->merged);
  zeq::samba::ApplyRows(*conf, options);
  return zeq::WriteConfig(kExtendPath, options, kSeparator);
}

}  // namespace

int main(int argc, char** argv) {
  zeq::cli::RunOptions options = zeq::cli::HandleRun(zeq::usage::kSambaCfg, argc, argv);
  // testparm reads smb.conf, which includes the extension file, which
  // includes the customized options file.
  const zeq::staging::Plan plan = {
      .program = zeq::usage::kSambaCfg.name,
      .targets = {std::string(kExtendPath), std::string(zeq::samba::kCustomizePath)},
      .checker = {"/usr/bin/testparm", "-s"},
      .reported = {std::string(zeq::samba::kCustomizePath)},
      .document = std::string(fs::kSambaSettingsPath),
  };
  return zeq::staging::Main(plan, options, Run);
}
