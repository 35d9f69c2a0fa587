// What zeq_webdav_cfg answers to --help; the command line itself is core/cli.h's.
#pragma once

#include "core/cli.h"
#include "zeq_cfg/preview_options_help.h"

namespace zeq::usage {

inline constexpr cli::Program kWebdavCfg = {
    .name = "zeq_webdav_cfg",
    .help = R"(Usage: zeq_webdav_cfg [--dry-run | --diff] [--no-check] [--settings FILE] [--json]
                     [--require-check]
       zeq_webdav_cfg --help | --version

Sets seven keys of /etc/webdav_conf.ini from the WebDAV settings of
/etc/xol/config/webdev.json; every other line of the file stays.

Every path is fixed. Run as root, nothing changes unless every step succeeds.

)" ZEQ_PREVIEW_OPTIONS_HELP R"(  --no-check     accepted; no checker exists for these files

Exit status: 0 done; 1 a failure, told last on standard error in a line
that starts with a timestamp; 2 a usage error.
See zeq_webdav_cfg(8).
)",
    .run_options = true,
};

}  // namespace zeq::usage
