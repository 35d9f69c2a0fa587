// Tests: zeq_cfg/zeq_webdav_cfg/zeq_webdav_cfg_test.cc
//
// zeq_webdav_cfg: sets seven keys of the default section of the WebDAV
// service's INI file from webdev.json. Every run writes all seven, so an old
// value never survives; every other key, section and comment stays.
#include <string>
#include <string_view>

#include "core/log.h"
#include "fileservice/fileservice.h"
#include "ini/ini.h"
#include "staging/staging.h"
#include "utils/config/ini_save.h"
#include "utils/fileutils.h"
#include "zeq_cfg/zeq_webdav_cfg/usage.h"

namespace {

using zeq::Status;
using zeq::fileservice::WebdavConf;

constexpr std::string_view kWebdavIniPath = "/etc/webdav_conf.ini";
constexpr std::string_view kDefaultHttpPort = "8800";
constexpr std::string_view kDefaultHttpsPort = "474";

// The status fields are plain flags: 1 is on, anything else off.
std::string Flag(uint8_t status) { return status == 1 ? "1" : "0"; }

std::string Port(uint16_t port, std::string_view fallback) {
  return port != 0 ? std::to_string(port) : std::string(fallback);
}

void SetKeys(zeq::ini::Section& section, WebdavConf conf) {
  // The service must never be left with both protocols off.
  if (conf.HttpsStatus != 1 && conf.HttpStatus != 1) conf.HttpsStatus = 1;
  // In this order, so that a new file lists them so.
  section.GetKey("anonymity_status").value = Flag(conf.AnonymousStatus);
  section.GetKey("http_port").value = Port(conf.HttpPort, kDefaultHttpPort);
  section.GetKey("1024_limit_status").value = Flag(conf.DavenportsStatus);
  section.GetKey("log_status").value = Flag(conf.LogStatus);
  section.GetKey("https_port").value = Port(conf.HttpsPort, kDefaultHttpsPort);
  section.GetKey("https_status").value = Flag(conf.HttpsStatus);
  section.GetKey("http_status").value = Flag(conf.HttpStatus);
}

constexpr mode_t kPlaceholderMode = 0644;

Status Run() {
  zeq::Result<WebdavConf> conf = zeq::fileservice::LoadWebdavConf();
  if (!conf) return zeq::Fail(conf.error());
  // A file that cannot be created shows up as the load's error. The save
  // keeps the placeholder's bits, so it gets those of a saved INI file.
  if (!zeq::Exists(kWebdavIniPath)) (void)zeq::TouchFile(kWebdavIniPath, kPlaceholderMode);
  zeq::Result<zeq::ini::Document> doc = zeq::ini::Load(kWebdavIniPath);
  if (!doc) return zeq::Fail(doc.error());
  SetKeys(doc->GetSection(""), *conf);
  return zeq::IniLoadSaveTo(kWebdavIniPath, *doc);
}

}  // namespace

int main(int argc, char** argv) {
  zeq::cli::RunOptions options = zeq::cli::HandleRun(zeq::usage::kWebdavCfg, argc, argv);
  const zeq::staging::Plan plan = {
      .program = zeq::usage::kWebdavCfg.name,
      .targets = {std::string(kWebdavIniPath)},
      .reported = {std::string(kWebdavIniPath)},
      .document = std::string(zeq::fileservice::kWebdavSettingsPath),
  };
  return zeq::staging::Main(plan, options, Run);
}
