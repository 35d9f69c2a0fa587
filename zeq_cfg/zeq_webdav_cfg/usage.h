// What zeq_webdav_cfg answers to --help; the command line itself is core/cli.h's.
#pragma once

#include "core/cli.h"

namespace zeq::usage {

inline constexpr cli::Program kWebdavCfg = {
    .name = "zeq_webdav_cfg",
    .help = R"(Usage: zeq_webdav_cfg [--dry-run | --diff] [--no-check]
       zeq_webdav_cfg --help | --version

Sets seven keys of /etc/webdav_conf.ini from the WebDAV settings of
/etc/xol/config/webdev.json; every other line of the file stays.

Every path is fixed. Nothing changes unless every step succeeds.

Options:
  -n, --dry-run  change nothing; print one line per file the run would
                 change or create ("change PATH", "create PATH") and per
                 command it would run ("run COMMAND")
  --diff         the same, with a unified diff of each file (patch -p1
                 from /); files holding a secret are named, never shown
  --no-check     accepted; no checker exists for these files

Exit status: 0 done; 1 a fatal error, told in one timestamped line on
standard error; 2 a usage error.
See zeq_webdav_cfg(8).
)",
    .run_options = true,
};

}  // namespace zeq::usage
