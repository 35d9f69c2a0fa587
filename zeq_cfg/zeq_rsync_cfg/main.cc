// Tests: zeq_cfg/zeq_rsync_cfg/zeq_rsync_cfg_test.cc
//
// zeq_rsync_cfg: sets the rsync daemon's user, group, port and authorised
// users in its extension file, then writes its secrets file with the user and
// the password, opened first when it arrives sealed.
#include <cstring>
#include <string>

#include "core/file.h"
#include "core/line_rules.h"
#include "core/log.h"
#include "core/process.h"
#include "staging/staging.h"
#include "tcrypto/tcrypto.h"
#include "utils/config/config.h"
#include "zeq_cfg/zeq_rsync_cfg/extend_file.h"
#include "zeq_cfg/zeq_rsync_cfg/rsync_conf.h"
#include "zeq_cfg/zeq_rsync_cfg/value_check.h"
#include "zeq_cfg/zeq_rsync_cfg/usage.h"

namespace {

using zeq::Status;
namespace rsync = zeq::rsync;

constexpr std::string_view kExtendPath = "/etc/rsyncd-extend.conf";
constexpr std::string_view kSecretsPath = "/etc/rsyncd.passwd";
// The daemon refuses a secrets file that others can read; its temporary file
// has these bits from its creation, before the password is in it.
constexpr zeq::WholeFile kSecretsFile{.perm = 0600, .secret = true};

// A line break would add a secrets line or daemon directives of its own;
// the daemon must read each value as it was sent.
Status CheckFields(const rsync::RsyncConf& conf) {
  for (auto [field, value] :
       {std::pair<std::string_view, std::string_view>{"auth_users", conf.AuthUsers},
        {"user_name", conf.UserName},
        {"user_group", conf.UserGroup}}) {
    if (Status st = rsync::RequireDaemonValue(field, value); !st) return st;
  }
  return {};
}

Status UpdateExtendFile(const rsync::RsyncConf& conf) {
  return rsync::UpdateExtendFile(kExtendPath, rsync::ManagedParams(conf));
}

Status WriteSecrets(const rsync::RsyncConf& conf) {
  auto sealer = zeq::tcrypto::NewSealer(rsync::kPasswordLabel);
  if (!sealer) return zeq::Fail(sealer.error());
  // A sealed password that does not decode, or does not open on this
  // machine, is the document's fault.
  auto password = sealer->Open(conf.Pwd);
  if (!password) return zeq::Fail(zeq::Error::Classed(zeq::ErrorClass::kSettings, password.error()));
  Status st = zeq::RequireOneLine("pwd", *password);
  if (st) {
    std::string line = conf.AuthUsers + ":" + *password;
    st = zeq::ReplaceFile(kSecretsPath, line, kSecretsFile);
    ::explicit_bzero(line.data(), line.size());
  }
  ::explicit_bzero(password->data(), password->size());
  return st;
}

Status Run() {
  auto conf = rsync::LoadRsyncConf();
  if (!conf) return zeq::Fail(conf.error());
  if (Status st = CheckFields(*conf); !st) return st;
  if (Status st = UpdateExtendFile(*conf); !st) return st;
  return WriteSecrets(*conf);
}

}  // namespace

int main(int argc, char** argv) {
  zeq::cli::RunOptions options = zeq::cli::HandleRun(zeq::usage::kRsyncCfg, argc, argv);
  // The settings hold the password, and the secrets file gets it in clear.
  if (Status st = zeq::MakeUndumpable(); !st) zeq::Fatal(st.error());
  const zeq::staging::Plan plan = {
      .program = zeq::usage::kRsyncCfg.name,
      .targets = {std::string(kExtendPath), std::string(kSecretsPath)},
      // The document holds the password, sealed or not.
      .secrets = {std::string(kSecretsPath), std::string(rsync::kRsyncSettingsPath)},
      .reported = {std::string(kExtendPath)},
      .document = std::string(rsync::kRsyncSettingsPath),
  };
  return zeq::staging::Main(plan, options, Run);
}
