// Tests: zeq_cfg/zeq_nginx_cfg/zeq_nginx_cfg_test.cc
//
// zeq_nginx_cfg: applies routine.json to the web server: the HTTP and HTTPS
// listening ports (IPv6 include files, listen lines of the marked regions of
// nginx.conf), the HTTP port in the appliance's INI file, the HTTP-to-HTTPS
// redirect, the worker connection limit and the Server response header.
// The web server is not reloaded; whoever starts the program does that.
//
// The in-place edits of nginx.conf are single sed runs. Only decimal numbers
// and the fixed texts below ever go into their command lines.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/file.h"
#include "core/log.h"
#include "utils/utils.h"
#include "zeq_cfg/routine.h"
#include "zeq_cfg/zeq_nginx_cfg/server_header.h"

namespace {

using zeq::Status;

constexpr std::string_view kMainConfPath = "/etc/nginx/nginx.conf";
constexpr std::string_view kIpv6HttpPath = "/etc/nginx/nginx-ipv6.conf";
constexpr std::string_view kIpv6HttpsPath = "/etc/nginx/nginx-ipv6-https.conf";
constexpr std::string_view kRewritePath = "/etc/nginx/nginx-http-rewrite.conf";
constexpr std::string_view kHttpConfPath = "/etc/nginx/nginx-http.conf";
constexpr mode_t kCreateMode = 0644;

// A region runs from one marker line to the next (both included), or to the
// end of the file; in it, an indented listen directive becomes the new one,
// while one in the first column or written "#listen" stays.
constexpr std::string_view kHttpMarker = R"(\#\s*HTTP\s*server\b)";
constexpr std::string_view kHttpsMarker = R"(\#\s*HTTPS\s*server\b)";
constexpr std::string_view kListenPattern = R"([^#][ |  |   |    |\t]*\blisten\b.*)";

constexpr uint8_t kLimitedStatus = 2;
constexpr uint64_t kLimitedConnections = 512;

std::string Ipv6Listen(uint16_t port) {
  return "listen [::]:" + std::to_string(port) + " ipv6only=on;";
}

std::string Redirect(uint16_t https_port) {
  return "rewrite ^(.*)$ https://$host:" + std::to_string(https_port) + "$1 permanent;";
}

// Runs one sed edit of nginx.conf; script is single-quoted for the shell.
Status EditMainConf(const std::string& script) {
  std::string line = "sed -i '" + script + "' " + std::string(kMainConfPath);
  return zeq::ShellExec(line).status;
}

Status EditListenLines(std::string_view marker, uint16_t port) {
  std::string m(marker);
  std::string script = "/" + m + "/,/" + m + "/s/" + std::string(kListenPattern) +
                       R"(/\tlisten\t)" + std::to_string(port) + ";/";
  return EditMainConf(script);
}

Status EditWorkerConnections(uint64_t limit) {
  return EditMainConf("s/.*worker_connections.*/worker_connections " + std::to_string(limit) +
                      ";/");
}

// The appliance's INI file keeps the HTTP port for others; nothing here
// depends on it, so its outcome is ignored.
void RecordHttpPort(uint16_t port) {
  (void)zeq::ShellExec("iniparse", {"-a", "-f", "/etc/ch.ini", "-s", "web", "-k", "local_port", "-v",
                              std::to_string(port)});
}

Status SetHttpPort(uint16_t port) {
  if (Status st = zeq::DirectWrite(kIpv6HttpPath, Ipv6Listen(port), kCreateMode); !st) return st;
  if (Status st = EditListenLines(kHttpMarker, port); !st) return st;
  RecordHttpPort(port);
  return {};
}

Status SetHttpsPort(uint16_t port) {
  if (Status st = zeq::DirectWrite(kIpv6HttpsPath, Ipv6Listen(port), kCreateMode); !st) return st;
  return EditListenLines(kHttpsMarker, port);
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
  if (Status st = zeq::DirectWrite(kRewritePath, rewrite, kCreateMode); !st) return st;
  if (conf->HttpConnections != 0) {
    uint64_t limit = conf->HttpConnectionsStatus == kLimitedStatus ? kLimitedConnections
                                                                   : conf->HttpConnections;
    if (Status st = EditWorkerConnections(limit); !st) return st;
  }
  std::string_view name = conf->HttpServerName;
  if (name.empty()) name = zeqcfg::kDefaultServerName;
  return zeqcfg::SetServerHeader(kHttpConfPath, name);
}

}  // namespace

int main() {
  if (Status st = Run(); !st) zeq::Fatal(st.error());
  return 0;
}
