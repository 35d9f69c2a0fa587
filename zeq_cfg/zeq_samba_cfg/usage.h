// What zeq_samba_cfg answers to --help; the command line itself is core/cli.h's.
#pragma once

#include "core/cli.h"

namespace zeq::usage {

inline constexpr cli::Program kSambaCfg = {
    .name = "zeq_samba_cfg",
    .help = R"(Usage: zeq_samba_cfg [--help | --version]

Turns the Samba settings of /etc/xol/config/smb.json into global options in
/etc/samba/smb-extend.conf and, on request, writes the customized options
file /etc/samba/smb-customize.conf and includes it.

Takes no arguments; every path is fixed.

Exit status: 0 done; 1 a fatal error, told in one timestamped line on
standard error; 2 a usage error.
See zeq_samba_cfg(8).
)"
};

}  // namespace zeq::usage
