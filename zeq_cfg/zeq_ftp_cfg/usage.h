// What zeq_ftp_cfg answers to --help; the command line itself is core/cli.h's.
#pragma once

#include "core/cli.h"

namespace zeq::usage {

inline constexpr cli::Program kFtpCfg = {
    .name = "zeq_ftp_cfg",
    .help = R"(Usage: zeq_ftp_cfg [--dry-run | --diff] [--no-check]
       zeq_ftp_cfg --help | --version

Merges the FTP settings of /etc/xol/config/ftp.json, over the server
defaults, into /etc/smbftpd/smbftpd.conf, and switches FTP logging in
/etc/rsyslog.d/40-module-log.conf (then restarts rsyslog.service). Run as
root, it first creates the RSA key pair /etc/base/rsa_private.pem and
/etc/base/rsa_public.pem when they are missing.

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
See zeq_ftp_cfg(8).
)",
    .run_options = true,
};

}  // namespace zeq::usage
