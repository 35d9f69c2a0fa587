// What zeq_ftp_cfg answers to --help; the command line itself is core/cli.h's.
#pragma once

#include "core/cli.h"
#include "zeq_cfg/preview_options_help.h"

namespace zeq::usage {

// Holds the name and help text that main passes to cli::HandleRun, with run_options set for the
// preview switches. The name also labels the staging plan, so a change here reaches both. The
// shared option text is joined by literal concatenation, so ZEQ_PREVIEW_OPTIONS_HELP must expand
// to a string literal that ends its last line before --no-check.
inline constexpr cli::Program kFtpCfg = {
    .name = "zeq_ftp_cfg",
    .help = R"(Usage: zeq_ftp_cfg [--dry-run | --diff] [--no-check] [--settings FILE] [--json]
                     [--require-check]
       zeq_ftp_cfg --help | --version

Merges the FTP settings of /etc/xol/config/ftp.json, over the server
defaults, into /etc/smbftpd/smbftpd.conf, and switches FTP logging in
/etc/rsyslog.d/40-module-log.conf (then restarts rsyslog.service). Run as
root, it first creates the RSA key pair /etc/base/rsa_private.pem and
/etc/base/rsa_public.pem when they are missing.

Every path is fixed. Run as root, nothing changes unless every step succeeds.

)" ZEQ_PREVIEW_OPTIONS_HELP R"(  --no-check     accepted; no checker exists for these files

Exit status: 0 done; 1 a failure, told last on standard error in a line
that starts with a timestamp; 2 a usage error.
See zeq_ftp_cfg(8).
)",
    .run_options = true,
};

}  // namespace zeq::usage
