// Tests: testing/schema_test.py
//
// zeq_decoder_fields: prints, as one JSON object, every settings document's
// decoder fields and the kind of JSON value each takes:
//   {"ftp.json": {"status": "uint8", ...}, ...}
// The kinds are "uint8", "uint16", "uint64", "boolean", "string" and
// "strings" (an array of strings). The fields are read from the same tables
// the programs' loaders decode with, so the schema check sees a field the
// moment a decoder gains it. Built with the tests, never installed.
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fileservice/fileservice.h"
#include "fileservice/ftp.h"
#include "settings/decode.h"
#include "zeq_cfg/routine.h"
#include "zeq_cfg/zeq_rsync_cfg/rsync_conf.h"

namespace {

using zeq::settings::Field;

struct Kind {
  std::string operator()(uint8_t*) const { return "uint8"; }
  std::string operator()(uint16_t*) const { return "uint16"; }
  std::string operator()(uint64_t*) const { return "uint64"; }
  std::string operator()(bool*) const { return "boolean"; }
  std::string operator()(std::string*) const { return "string"; }
  std::string operator()(std::vector<std::string>*) const { return "strings"; }
};

nlohmann::json Kinds(const std::vector<Field>& fields) {
  nlohmann::json out = nlohmann::json::object();
  for (const Field& field : fields) {
    std::string key(field.key);
    // A key listed twice would decode twice; the schema could not say so.
    if (out.contains(key)) out[key] = "listed twice";
    else out[key] = std::visit(Kind{}, field.target);
  }
  return out;
}

}  // namespace

int main() {
  zeq::fileservice::FtpConf ftp;
  zeq::fileservice::SambaConf smb;
  zeq::fileservice::WebdavConf webdev;
  zeqcfg::RoutineSetConf routine;
  zeq::rsync::RsyncConf rsync;
  nlohmann::json out = {
      {"ftp.json", Kinds(zeq::fileservice::FtpConfFields(ftp))},
      {"smb.json", Kinds(zeq::fileservice::SambaConfFields(smb))},
      {"webdev.json", Kinds(zeq::fileservice::WebdavConfFields(webdev))},
      {"routine.json", Kinds(zeqcfg::RoutineSetConfFields(routine))},
      {"rsync.json", Kinds(zeq::rsync::RsyncConfFields(rsync))},
  };
  std::cout << out.dump(2) << '\n';
  return std::cout.good() ? 0 : 1;
}
