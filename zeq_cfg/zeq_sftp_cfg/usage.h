// What zeq_sftp_cfg answers to --help; the command line itself is core/cli.h's.
#pragma once

#include "core/cli.h"

namespace zeq::usage {

inline constexpr cli::Program kSftpCfg = {
    .name = "zeq_sftp_cfg",
    .help = R"(Usage: zeq_sftp_cfg [--help | --version]

Sets the Port line of /etc/ssh/sftpd_config from the sftp_port of
/etc/xol/config/ftp.json. A missing settings document is nothing to do.

Takes no arguments; every path is fixed.

Exit status: 0 done; 1 a fatal error, told in one timestamped line on
standard error; 2 a usage error.
See zeq_sftp_cfg(8).
)"
};

}  // namespace zeq::usage
