// Tests: zeq_cfg/zeq_nginx_cfg/zeq_nginx_cfg_test.cc
//
// zeq_nginx_cfg: applies routine.json to the web server: the HTTP and HTTPS
// listening ports (IPv6 include files, listen lines of the marked regions of
// nginx.conf), the HTTP port in the appliance's INI file, the HTTP-to-HTTPS
// redirect, the worker connection limit and the Server response header.
// The web server is not reloaded; whoever starts the program does that.
//
// The in-place edits of nginx.conf are single sed runs; their scripts, and
// what each changes, are in sed_scripts.h.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/file.h"
#include "core/log.h"
#include "staging/staging.h"
#include "utils/config/config.h"
#include "utils/effects.h"
#include "utils/utils.h"
#include "zeq_cfg/routine.h"
#include "zeq_cfg/zeq_nginx_cfg/sed_scripts.h"
#include "zeq_cfg/zeq_nginx_cfg/server_header.h"
#include "zeq_cfg/zeq_nginx_cfg/usage.h"

namespace {

using zeq::Status;

constexpr std::string_view kMainConfPath = "/etc/nginx/nginx.conf";
constexpr std::string_view kIpv6HttpPath = "/etc/nginx/nginx-ipv6.conf";
constexpr std::string_view kIpv6HttpsPath = "/etc/nginx/nginx-ipv6-https.conf";
constexpr std::string_view kRewritePath = "/etc/nginx/nginx-http-rewrite.conf";
constexpr std::string_view kHttpConfPath = "/etc/nginx/nginx-http.conf";
// The include files are written whole through the verified replacement: a
// run killed half-way leaves the old file or the new one, never an empty one.
constexpr zeq::WholeFile kIncludeFile{.perm = 0644};

constexpr uint8_t kLimitedStatus = 2;
constexpr uint64_t kLimitedConnections = 512;

std::string Ipv6Listen(uint16_t port) {
  return "listen [::]:" + std::to_string(port) + " ipv6only=on;";
}

// The IPv6 twin of a TLS listener is TLS too.
std::string Ipv6ListenTls(uint16_t port) {
  return "listen [::]:" + std::to_string(port) + " ssl ipv6only=on;";
}

std::string Redirect(uint16_t https_port) {
  return "rewrite ^(.*)$ https://$host:" + std::to_string(https_port) + "$1 permanent;";
}

// Runs one sed edit of nginx.conf.
Status EditMainConf(const std::string& script) {
  return zeq::ShellExec(zeqcfg::SedInPlace(script, kMainConfPath)).status;
}

// The appliance's INI file keeps the HTTP port for others; nothing here
// depends on it, so its outcome is ignored.
void RecordHttpPort(uint16_t port) {
  std::vector<std::string> args = {"-a", "-f", "/etc/ch.ini", "-s", "web",
                                   "-k", "local_port", "-v", std::to_string(port)};
  std::vector<std::string> words = {"iniparse"};
  words.insert(words.end(), args.begin(), args.end());
  (void)zeq::RunEffect({.words = std::move(words), .act = [args] {
                          (void)zeq::ShellExec("iniparse", args);
                          return zeq::Status{};
                        }});
}

Status SetHttpPort(uint16_t port) {
  if (Status st = zeq::ReplaceFile(kIpv6HttpPath, Ipv6Listen(port), kIncludeFile); !st) return st;
  if (Status st = EditMainConf(zeqcfg::ListenScript(zeqcfg::kHttpMarker, port)); !st) return st;
  RecordHttpPort(port);
  return {};
}

Status SetHttpsPort(uint16_t port) {
  if (Status st = zeq::ReplaceFile(kIpv6HttpsPath, Ipv6ListenTls(port), kIncludeFile); !st) {
    return st;
  }
  return EditMainConf(zeqcfg::ListenScript(zeqcfg::kHttpsMarker, port));
}

Status Run() {
  auto conf = zeqcfg::LoadRoutineSetConf();
  if (!conf) return zeq::Fail(conf.error());
  // Refused before anything changes: a bad name is a bad document.
  if (Status st = zeqcfg::CheckServerName(conf->HttpServerName); !st) return st;

  if (conf->HttpPort != 0) {
    if (Status st = SetHttpPort(conf->HttpPort); !st) return st;
  }
  if (conf->HttpsPort != 0) {
    if (Status st = SetHttpsPort(conf->HttpsPort); !st) return st;
  }
  std::string rewrite = conf->HttpRedirect ? Redirect(conf->HttpsPort) : "";
  if (Status st = zeq::ReplaceFile(kRewritePath, rewrite, kIncludeFile); !st) return st;
  if (conf->HttpConnections != 0) {
    uint64_t limit = conf->HttpConnectionsStatus == kLimitedStatus ? kLimitedConnections
                                                                   : conf->HttpConnections;
    if (Status st = EditMainConf(zeqcfg::WorkerConnectionsScript(limit)); !st) return st;
  }
  std::string_view name = conf->HttpServerName;
  if (name.empty()) name = zeqcfg::kDefaultServerName;
  return zeqcfg::SetServerHeader(kHttpConfPath, name);
}

}  // namespace

int main(int argc, char** argv) {
  zeq::cli::RunOptions options = zeq::cli::HandleRun(zeq::usage::kNginxCfg, argc, argv);
  const zeq::staging::Plan plan = {
      .program = zeq::usage::kNginxCfg.name,
      .targets = {std::string(kMainConfPath), std::string(kIpv6HttpPath),
                  std::string(kIpv6HttpsPath), std::string(kRewritePath),
                  std::string(kHttpConfPath)},
      .checker = {"/usr/sbin/nginx", "-t", "-q"},
      .document = std::string(zeqcfg::kRoutineSettingsPath),
  };
  return zeq::staging::Main(plan, options, Run);
}
