// What zeq_webdav_cfg answers to --help; the command line itself is core/cli.h's.
#pragma once

#include "core/cli.h"

namespace zeq::usage {

inline constexpr cli::Program kWebdavCfg = {
    .name = "zeq_webdav_cfg",
    .help = R"(Usage: zeq_webdav_cfg [--help | --version]

Sets seven keys of /etc/webdav_conf.ini from the WebDAV settings of
/etc/xol/config/webdev.json; every other line of the file stays.

Takes no arguments; every path is fixed.

Exit status: 0 done; 1 a fatal error, told in one timestamped line on
standard error; 2 a usage error.
See zeq_webdav_cfg(8).
)"
};

}  // namespace zeq::usage
