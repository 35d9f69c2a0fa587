// What zeq_cfg_recover answers to --help; the command line itself is core/cli.h's.
#pragma once

#include "core/cli.h"

namespace zeq::usage {

// Name and help text as one compile-time constant, which main hands to cli::Handle before recovery
// starts. It leaves run_options at its default, unlike kFtpCfg, and its usage lines offer no
// preview options; a new option would have to be described here too.
inline constexpr cli::Program kCfgRecover = {
    .name = "zeq_cfg_recover",
    .help = R"(Usage: zeq_cfg_recover
       zeq_cfg_recover --help | --version

Completes the installs of the configuration programs that a crash or a
power loss interrupted: for each journal in /var/lib/zeq-cfg, the files
still beside their targets are renamed into place and the install's
commands run again, so that every program's files are its whole new set.
With no journal there is nothing to do. It reads no settings. The boot unit
zeq-cfg-recover.service runs it before the services start.

Exit status: 0 done; 1 a failure, told last on standard error in a line
that starts with a timestamp; 2 a usage error.
See zeq_cfg_recover(8).
)",
};

}  // namespace zeq::usage
