// Tests: zeq_cfg/zeq_nginx_cfg/server_header_test.cc,
//        zeq_cfg/zeq_nginx_cfg/zeq_nginx_cfg_test.cc
//
// The Server response header line of the web server's HTTP configuration.
// The name goes into a single-quoted nginx string, so it is escaped for
// nginx's reader: a backslash before each backslash and each single quote,
// which nginx takes away again, so the header carries exactly the name.
// Control characters are refused: nginx's reader keeps a raw line break
// inside a quoted string, and no header value may hold one.
#pragma once

#include <string>
#include <string_view>

#include "core/disk.h"
#include "core/error.h"

namespace zeqcfg {

// The name used when the settings give none; nginx fills in its version.
inline constexpr std::string_view kDefaultServerName = "nginx/$nginx_version";

// Fails, naming the settings field, when name holds a control character
// (below 0x20, or 0x7f).
zeq::Status CheckServerName(std::string_view name);

// "more_set_headers 'Server:NAME';" with NAME escaped as above.
std::string ServerHeaderLine(std::string_view name);

// conf with every line that starts with "more_set_headers" in the first
// column and holds "Server:" after it replaced by header_line; every other
// byte, line breaks included, kept as it was.
std::string ReplaceServerHeaders(std::string_view conf, std::string_view header_line);

// Reads the file at path, replaces its header lines and, when that changes
// anything, replaces the file through the verified replacement (WriteFile),
// so a failure such as a full disk leaves the old file whole. The new file
// keeps the old one's owner, group and bits.
zeq::Status SetServerHeader(std::string_view path, std::string_view name,
                            zeq::Disk& disk = zeq::RealDisk());

}  // namespace zeqcfg
