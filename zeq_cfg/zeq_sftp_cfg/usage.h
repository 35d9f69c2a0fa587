// What zeq_sftp_cfg answers to --help; the command line itself is core/cli.h's.
#pragma once

#include "core/cli.h"
#include "zeq_cfg/preview_options_help.h"

namespace zeq::usage {

inline constexpr cli::Program kSftpCfg = {
    .name = "zeq_sftp_cfg",
    .help = R"(Usage: zeq_sftp_cfg [--dry-run | --diff] [--no-check] [--settings FILE] [--json]
                     [--require-check]
       zeq_sftp_cfg --help | --version

Sets the Port line of /etc/ssh/sftpd_config from the sftp_port of
/etc/xol/config/ftp.json. A missing settings document is nothing to do.

Every path is fixed. Run as root, nothing changes unless every step succeeds.

)" ZEQ_PREVIEW_OPTIONS_HELP R"(  --no-check     install without the check below

Before any file changes, the daemon's checker judges the new files as the
daemon will read them:
  /usr/sbin/sshd -t -f /etc/ssh/sftpd_config
A configuration it rejects, where it accepts the current one, is not
installed.

Exit status: 0 done; 1 a failure, told last on standard error in a line
that starts with a timestamp; 2 a usage error.
See zeq_sftp_cfg(8).
)",
    .run_options = true,
};

}  // namespace zeq::usage
