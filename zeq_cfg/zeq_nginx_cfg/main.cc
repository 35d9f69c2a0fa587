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
//
// The listen edit changes the port of an indented listen directive and
// keeps its address and parameters: "listen [::]:80 default_server;" with
// port 8080 becomes "listen [::]:8080 default_server;", so IPv4 and IPv6
// listeners stay apart, an ssl listener stays TLS, and a host-only address
// such as 127.0.0.1 gains the port instead of the server listening
// everywhere. A unix socket has no port and is left alone. Any other line
// the old edit matched (a listen commented out as "# listen", a directive
// in a form not recognised) still becomes the bare "listen P;".
//
// The connection-limit edit changes only lines nginx reads as the
// worker_connections directive; when there is none, it makes the first
// commented-out directive active. Prose that names the directive stays a
// comment, and an active and a commented directive never become two.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/file.h"
#include "core/log.h"
#include "utils/config/config.h"
#include "utils/utils.h"
#include "zeq_cfg/routine.h"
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

// A region runs from one marker line to the next (both included), or to the
// end of the file; in it, an indented listen directive becomes the new one,
// while one in the first column or written "#listen" stays.
constexpr std::string_view kHttpMarker = R"(\#\s*HTTP\s*server\b)";
constexpr std::string_view kHttpsMarker = R"(\#\s*HTTPS\s*server\b)";
constexpr std::string_view kListenPattern = R"([^#][ |  |   |    |\t]*\blisten\b.*)";
// The same start anchored to the line, up to the address; and the rest of a
// directive after its address: parameters kept as spelled, up to its ";".
constexpr std::string_view kListenLead = R"(^[^#][ |\t]*\blisten[ \t]\+)";
constexpr std::string_view kListenParams = R"(\([ \t][^;]*\)\?;.*)";
constexpr std::string_view kUnixAddress = "unix:";
constexpr std::string_view kPortOnly = R"([0-9]\+)";
constexpr std::string_view kHostAndPort = R"(\([^ \t;]\+\):[0-9]\+)";
constexpr std::string_view kHostOnly = R"(\([^ \t;]\+\))";
constexpr std::string_view kNewListen = R"(\tlisten\t)";

// Active directive lines: first word worker_connections. The file is read
// whole into the pattern space first, so that the commented-out directive
// is taken only when no line holds the active one.
constexpr std::string_view kReadWhole = R"($!{:a;N;$!ba})";
constexpr std::string_view kWorkerLine = R"(^[ \t]*worker_connections)";
constexpr std::string_view kWorkerCommented = R"(^[ \t]*#[ \t]*worker_connections)";
constexpr std::string_view kWordEnd = R"(\([ \t;]\|$\))";
constexpr std::string_view kRestOfLine = R"(\([ \t;][^\n]*\)\?$)";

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

// Runs one sed edit of nginx.conf; script is single-quoted for the shell.
Status EditMainConf(const std::string& script) {
  std::string line = "sed -i '" + script + "' " + std::string(kMainConfPath);
  return zeq::ShellExec(line).status;
}

// One substitution of a listen directive whose address matches address;
// "t" ends the line's edits once one has been made.
std::string ListenSubstitution(std::string_view address, std::string_view new_address) {
  return "s/" + std::string(kListenLead) + std::string(address) + std::string(kListenParams) +
         "/" + std::string(kNewListen) + std::string(new_address) + R"(\2;/;t;)";
}

// The sed script of one region's listen edit.
std::string ListenScript(std::string_view marker, uint16_t port) {
  std::string m(marker);
  std::string p = std::to_string(port);
  std::string port_only = "s/" + std::string(kListenLead) + std::string(kPortOnly) +
                          std::string(kListenParams) + "/" + std::string(kNewListen) + p +
                          R"(\1;/;t;)";
  return "/" + m + "/,/" + m + "/{" +
         "/" + std::string(kListenLead) + std::string(kUnixAddress) + "/b;" + port_only +
         ListenSubstitution(kHostAndPort, R"(\1:)" + p) +
         ListenSubstitution(kHostOnly, R"(\1:)" + p) +
         "s/" + std::string(kListenPattern) + "/" + std::string(kNewListen) + p + ";/;}";
}

Status EditListenLines(std::string_view marker, uint16_t port) {
  return EditMainConf(ListenScript(marker, port));
}

std::string WorkerScript(uint64_t limit) {
  std::string directive = "worker_connections " + std::to_string(limit) + ";";
  std::string active(kWorkerLine), commented(kWorkerCommented), rest(kRestOfLine);
  return std::string(kReadWhole) + ";/" + active + std::string(kWordEnd) + "/M{s/" + active +
         rest + "/" + directive + "/Mg;b};s/" + commented + rest + "/" + directive + "/M";
}

Status EditWorkerConnections(uint64_t limit) { return EditMainConf(WorkerScript(limit)); }

// The appliance's INI file keeps the HTTP port for others; nothing here
// depends on it, so its outcome is ignored.
void RecordHttpPort(uint16_t port) {
  (void)zeq::ShellExec("iniparse", {"-a", "-f", "/etc/ch.ini", "-s", "web", "-k", "local_port", "-v",
                              std::to_string(port)});
}

Status SetHttpPort(uint16_t port) {
  if (Status st = zeq::ReplaceFile(kIpv6HttpPath, Ipv6Listen(port), kIncludeFile); !st) return st;
  if (Status st = EditListenLines(kHttpMarker, port); !st) return st;
  RecordHttpPort(port);
  return {};
}

Status SetHttpsPort(uint16_t port) {
  if (Status st = zeq::ReplaceFile(kIpv6HttpsPath, Ipv6ListenTls(port), kIncludeFile); !st) {
    return st;
  }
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
  if (Status st = zeq::ReplaceFile(kRewritePath, rewrite, kIncludeFile); !st) return st;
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

int main(int argc, char** argv) {
  zeq::cli::Handle(zeq::usage::kNginxCfg, argc, argv);
  if (Status st = Run(); !st) zeq::Fatal(st.error());
  return 0;
}
