// What zeq_nginx_cfg answers to --help; the command line itself is core/cli.h's.
#pragma once

#include "core/cli.h"
#include "zeq_cfg/preview_options_help.h"

namespace zeq::usage {

// Fixes the program's name, its help text and the run_options flag as one inline compile-time
// constant, which several sources can include without defining it twice. The help is two raw
// string literals with ZEQ_PREVIEW_OPTIONS_HELP between them; the three are joined while
// compiling, so the macro has to expand to a string literal. Line breaks and columns inside the
// raw parts belong to the text: indenting them with the code changes the help.
inline constexpr cli::Program kNginxCfg = {
    .name = "zeq_nginx_cfg",
    .help = R"(Usage: zeq_nginx_cfg [--dry-run | --diff] [--no-check] [--settings FILE] [--json]
                     [--require-check]
       zeq_nginx_cfg --help | --version

Applies the web front-end settings of /etc/xol/config/routine.json to nginx:
listen ports in /etc/nginx/nginx.conf, nginx-ipv6.conf and
nginx-ipv6-https.conf, the HTTPS redirect in nginx-http-rewrite.conf, the
worker connection limit, and the Server header in nginx-http.conf; records
the HTTP port in /etc/ch.ini through iniparse. nginx is not reloaded.

Every path is fixed. Run as root, nothing changes unless every step succeeds.

)" ZEQ_PREVIEW_OPTIONS_HELP R"(  --no-check     install without the check below

Before any file changes, the daemon's checker judges the new files as the
daemon will read them:
  /usr/sbin/nginx -t -q
A configuration it rejects, where it accepts the current one, is not
installed.

Exit status: 0 done; 1 a failure, told last on standard error in a line
that starts with a timestamp; 2 a usage error.
See zeq_nginx_cfg(8).
)",
    .run_options = true,
};

}  // namespace zeq::usage
