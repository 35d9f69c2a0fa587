#include "zeq_cfg/zeq_rsync_cfg/rsync_conf.h"

#include "settings/decode.h"

namespace zeq::rsync {

Result<RsyncConf> LoadRsyncConf(std::string_view path) {
  RsyncConf c;
  Status st = settings::Load(path, {
      {"status", &c.Status},
      {"port", &c.Port},
      {"auth_users", &c.AuthUsers},
      {"pwd", &c.Pwd},
      {"user_name", &c.UserName},
      {"user_group", &c.UserGroup},
  });
  if (!st) return Fail(st.error());
  return c;
}

}  // namespace zeq::rsync
