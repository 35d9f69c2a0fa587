// What zeq_sftp_cfg answers to --help; the command line itself is core/cli.h's.
#pragma once

#include "core/cli.h"

namespace zeq::usage {

inline constexpr cli::Program kSftpCfg = {
    .name = "zeq_sftp_cfg",
    .help = R"(Usage: zeq_sftp_cfg [--dry-run | --diff] [--no-check]
       zeq_sftp_cfg --help | --version

Sets the Port line of /etc/ssh/sftpd_config from the sftp_port of
/etc/xol/config/ftp.json. A missing settings document is nothing to do.

Every path is fixed. Nothing changes unless every step succeeds.

Options:
  -n, --dry-run  change nothing; print one line per file the run would
                 change or create ("change PATH", "create PATH") and per
                 command it would run ("run COMMAND")
  --diff         the same, with a unified diff of each file (patch -p1
                 from /); files holding a secret are named, never shown
  --no-check     install without the check below

Before any file changes, /usr/sbin/sshd -t -f /etc/ssh/sftpd_config judges the new files as the
daemon will read them; a configuration it rejects, where it accepts the
current one, is not installed.

Exit status: 0 done; 1 a fatal error, told in one timestamped line on
standard error; 2 a usage error.
See zeq_sftp_cfg(8).
)",
    .run_options = true,
};

}  // namespace zeq::usage
