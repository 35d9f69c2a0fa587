// What zeq_nginx_cfg answers to --help; the command line itself is core/cli.h's.
#pragma once

#include "core/cli.h"

namespace zeq::usage {

inline constexpr cli::Program kNginxCfg = {
    .name = "zeq_nginx_cfg",
    .help = R"(Usage: zeq_nginx_cfg [--help | --version]

Applies the web front-end settings of /etc/xol/config/routine.json to nginx:
listen ports in /etc/nginx/nginx.conf, nginx-ipv6.conf and
nginx-ipv6-https.conf, the HTTPS redirect in nginx-http-rewrite.conf, the
worker connection limit, and the Server header in nginx-http.conf; records
the HTTP port in /etc/ch.ini through iniparse. nginx is not reloaded.

Takes no arguments; every path is fixed.

Exit status: 0 done; 1 a fatal error, told in one timestamped line on
standard error; 2 a usage error.
See zeq_nginx_cfg(8).
)"
};

}  // namespace zeq::usage
