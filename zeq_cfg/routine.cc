#include "zeq_cfg/routine.h"

#include "settings/decode.h"

namespace zeqcfg {

zeq::Result<RoutineSetConf> LoadRoutineSetConf(std::string_view path) {
  RoutineSetConf c;
  zeq::Status st = zeq::settings::Load(path, {
      {"device_name", &c.DeviceName},
      {"model_number", &c.ModelNumber},
      {"ip", &c.Ip},
      {"http_port", &c.HttpPort},
      {"https_port", &c.HttpsPort},
      {"http_redirect", &c.HttpRedirect},
      {"release_default_port", &c.ReleaseDefaultPort},
      {"http_server_name_status", &c.HttpServerNameStatus},
      {"http_server_name", &c.HttpServerName},
      {"http_connections_status", &c.HttpConnectionsStatus},
      {"http_connections", &c.HttpConnections},
      {"ipv4_gateway", &c.IpV4Gateway},
      {"ipv6_gateway", &c.IpV6Gateway},
  });
  if (!st) return zeq::Fail(st.error());
  return c;
}

}  // namespace zeqcfg
