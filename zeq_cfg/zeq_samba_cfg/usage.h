// What zeq_samba_cfg answers to --help; the command line itself is core/cli.h's.
#pragma once

#include "core/cli.h"

namespace zeq::usage {

inline constexpr cli::Program kSambaCfg = {
    .name = "zeq_samba_cfg",
    .help = R"(Usage: zeq_samba_cfg [--dry-run | --diff] [--no-check]
       zeq_samba_cfg --help | --version

Turns the Samba settings of /etc/xol/config/smb.json into global options in
/etc/samba/smb-extend.conf and, on request, writes the customized options
file /etc/samba/smb-customize.conf and includes it.

Every path is fixed. Nothing changes unless every step succeeds.

Options:
  -n, --dry-run  change nothing; print one line per file the run would
                 change or create ("change PATH", "create PATH") and per
                 command it would run ("run COMMAND")
  --diff         the same, with a unified diff of each file (patch -p1
                 from /); files holding a secret are named, never shown
  --no-check     install without the check below

Before any file changes, /usr/bin/testparm -s judges the new files as the
daemon will read them; a configuration it rejects, where it accepts the
current one, is not installed.

Exit status: 0 done; 1 a fatal error, told in one timestamped line on
standard error; 2 a usage error.
See zeq_samba_cfg(8).
)",
    .run_options = true,
};

}  // namespace zeq::usage
