/*
 * Maps routine.json keys to the addresses of a record's members, then has the settings loader fill
 * that record through the map.
 */
#include "zeq_cfg/routine.h"

namespace zeqcfg {

// The returned entries point into c, so c must outlive them and stay in place.
std::vector<zeq::settings::Field> RoutineSetConfFields(RoutineSetConf& c) {
  return {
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
  };
}

zeq::Result<RoutineSetConf> LoadRoutineSetConf(std::string_view path) {
  RoutineSetConf c;
  if (zeq::Status st = zeq::settings::Load(path, RoutineSetConfFields(c)); !st) {
    // Only the error goes up; anything already decoded into c is dropped.
    return zeq::Fail(st.error());
  }
  return c;
}

}  // namespace zeqcfg
