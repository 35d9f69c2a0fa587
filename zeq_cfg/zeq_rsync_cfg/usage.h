// What zeq_rsync_cfg answers to --help; the command line itself is core/cli.h's.
#pragma once

#include "core/cli.h"
#include "zeq_cfg/preview_options_help.h"

namespace zeq::usage {

// The help text is one string joined at compile time from adjacent literals: the part on paths and
// failures, the shared preview options, then --no-check and the exit statuses.
// ZEQ_PREVIEW_OPTIONS_HELP must therefore expand to a string literal and end its last line itself,
// or --no-check would run on from it.
inline constexpr cli::Program kRsyncCfg = {
    .name = "zeq_rsync_cfg",
    .help = R"(Usage: zeq_rsync_cfg [--dry-run | --diff] [--no-check] [--settings FILE] [--json]
                     [--require-check]
       zeq_rsync_cfg --help | --version

Sets the rsync daemon's user, group, port and authorised users in
/etc/rsyncd-extend.conf from /etc/xol/config/rsync.json, and writes the
secrets file /etc/rsyncd.passwd (mode 0600) with the user and the password,
opening a sealed password first.

Every path is fixed. Run as root, nothing changes unless every step succeeds.

)" ZEQ_PREVIEW_OPTIONS_HELP R"(  --no-check     accepted; no checker exists for these files

Exit status: 0 done; 1 a failure, told last on standard error in a line
that starts with a timestamp; 2 a usage error.
See zeq_rsync_cfg(8).
)",
    .run_options = true,
};

}  // namespace zeq::usage
