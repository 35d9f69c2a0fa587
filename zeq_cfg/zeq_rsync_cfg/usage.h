// What zeq_rsync_cfg answers to --help; the command line itself is core/cli.h's.
#pragma once

#include "core/cli.h"

namespace zeq::usage {

inline constexpr cli::Program kRsyncCfg = {
    .name = "zeq_rsync_cfg",
    .help = R"(Usage: zeq_rsync_cfg [--dry-run | --diff] [--no-check]
       zeq_rsync_cfg --help | --version

Sets the rsync daemon's user, group, port and authorised users in
/etc/rsyncd-extend.conf from /etc/xol/config/rsync.json, and writes the
secrets file /etc/rsyncd.passwd (mode 0600) with the user and the password,
opening a sealed password first.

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
See zeq_rsync_cfg(8).
)",
    .run_options = true,
};

}  // namespace zeq::usage
