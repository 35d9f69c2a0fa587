// Tests: zeq_cfg/zeq_nginx_cfg/zeq_nginx_cfg_test.cc
//
// The web front-end settings record, kept at the module root: the management
// layer's routine.json, decoded strictly by JSON key. Every field decodes,
// used by the web front-end program or not, so a wrong type anywhere fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "settings/decode.h"

namespace zeqcfg {

inline constexpr std::string_view kRoutineSettingsPath = "/etc/xol/config/routine.json";

struct RoutineSetConf {
  std::string DeviceName;
  std::string ModelNumber;
  std::string Ip;
  uint16_t HttpPort = 0;
  uint16_t HttpsPort = 0;
  bool HttpRedirect = false;
  bool ReleaseDefaultPort = false;
  uint8_t HttpServerNameStatus = 0;
  std::string HttpServerName;
  uint8_t HttpConnectionsStatus = 0;
  uint64_t HttpConnections = 0;
  std::string IpV4Gateway;
  std::string IpV6Gateway;
};

// The record's fields by JSON key, bound to c: what LoadRoutineSetConf
// decodes.
std::vector<zeq::settings::Field> RoutineSetConfFields(RoutineSetConf& c);

// Reads and decodes the settings document.
zeq::Result<RoutineSetConf> LoadRoutineSetConf(std::string_view path = kRoutineSettingsPath);

}  // namespace zeqcfg
