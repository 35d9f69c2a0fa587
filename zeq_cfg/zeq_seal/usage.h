// What zeq_seal answers to --help; the command line itself is core/cli.h's.
#pragma once

#include "core/cli.h"

namespace zeq::usage {

// main passes this record to cli::Handle and seals under the label that comes back, checking no
// argument itself; none, an empty one or two must end in status 2. The raw help text starts right
// after the parenthesis, since a line break there would print a blank first line.
inline constexpr cli::Program kSeal = {
    .name = "zeq_seal",
    .help = R"(Usage: zeq_seal LABEL
       zeq_seal --help | --version

Reads a password on standard input, seals it for this machine and the
purpose LABEL, and prints the sealed value (AGCM1:...) on standard output.
One line feed ending the input is dropped. The password is never taken from
the arguments, which every user of the machine can see. LABEL must not begin
with "-". The machine is known by /etc/machine-id, or failing that
/var/lib/dbus/machine-id. rsync passwords use the LABEL rsync/v1/password.

Exit status: 0 done; 1 a fatal error, told in one timestamped line on
standard error; 2 a usage error.
See zeq_seal(8).
)",
    .operand = "LABEL"
};

}  // namespace zeq::usage
