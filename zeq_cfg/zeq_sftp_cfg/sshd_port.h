// Tests: zeq_cfg/zeq_sftp_cfg/sshd_port_test.cc
//
// The Port line of an SSH daemon configuration, found as the daemon finds
// it. The daemon splits a line into words that end at a blank, a tab, a
// carriage return or "=", skipping the blanks and one "=" after a word; a
// double quote is dropped and the word runs on to the next one. Its keyword
// is the first word in any letter case, or the second when the first is
// empty. So "port 22", "Port\t22", "Port=22", "=Port 22", "Port\r22" and
// "\"Port\" 22" all set the port, and a second Port line would add a second
// listener. Every line after the first Match line belongs to a Match block,
// where the daemon refuses Port and with it the whole file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/fileutils.h"

namespace zeq::sftp {

// The daemon's keyword of a line of a configuration read with the blank
// separator, as the merge writes it back (empty for blank and comment
// lines, and for a line with an unclosed quote, which the daemon skips).
std::string SshdKeyword(const ConfigLine& line);

// The configuration with its port set: the first Port line becomes
// "Port N"; without one, "Port N" goes directly before the first Match line,
// or at the end when there is none. Every other line is written back as the
// line-map merge writes it.
std::string WithPort(const std::vector<ConfigLine>& lines, uint16_t port);

}  // namespace zeq::sftp
