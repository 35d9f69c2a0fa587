// What zeq_samba_cfg answers to --help; the command line itself is core/cli.h's.
#pragma once

#include "core/cli.h"
#include "zeq_cfg/preview_options_help.h"

namespace zeq::usage {

// Passed to HandleRun by main, which also takes the staging plan's program name from here. The
// help is one literal joined at compile time, so ZEQ_PREVIEW_OPTIONS_HELP has to expand to a
// string literal, and "--no-check" starts its own line only if that text ends in a line feed. The
// paths and the testparm command are typed out by hand, so a change to kExtendPath, kCustomizePath
// or the plan's checker must be repeated here.
inline constexpr cli::Program kSambaCfg = {
    .name = "zeq_samba_cfg",
    .help = R"(Usage: zeq_samba_cfg [--dry-run | --diff] [--no-check] [--settings FILE] [--json]
                     [--require-check]
       zeq_samba_cfg --help | --version

Turns the Samba settings of /etc/xol/config/smb.json into global options in
/etc/samba/smb-extend.conf and, on request, writes the customized options
file /etc/samba/smb-customize.conf and includes it.

Every path is fixed. Run as root, nothing changes unless every step succeeds.

)" ZEQ_PREVIEW_OPTIONS_HELP R"(  --no-check     install without the check below

Before any file changes, the daemon's checker judges the new files as the
daemon will read them:
  /usr/bin/testparm -s
A configuration it rejects, where it accepts the current one, is not
installed.

Exit status: 0 done; 1 a failure, told last on standard error in a line
that starts with a timestamp; 2 a usage error.
See zeq_samba_cfg(8).
)",
    .run_options = true,
};

}  // namespace zeq::usage
