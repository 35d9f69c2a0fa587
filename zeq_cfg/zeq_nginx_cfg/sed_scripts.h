// Tests: zeq_cfg/zeq_nginx_cfg/zeq_nginx_cfg_test.cc
//
// The in-place edits of nginx.conf, each one GNU sed script for one
// "sed -i" run. Only decimal numbers and the fixed texts in sed_scripts.cc
// ever go into a script, so a script never holds a single quote and can be
// single-quoted for the shell as it is.
//
// The listen edit changes the port of an indented listen directive in a
// marked region and keeps its address and parameters: "listen [::]:80
// default_server;" with port 8080 becomes "listen [::]:8080
// default_server;", so IPv4 and IPv6 listeners stay apart, an ssl listener
// stays TLS, and a host-only address such as 127.0.0.1 gains the port
// instead of the server listening everywhere. A unix socket has no port and
// is left alone. Any other line the old edit matched (a listen commented out
// as "# listen", a directive in a form not recognised) still becomes the
// bare "listen P;".
//
// The connection-limit edit changes only lines nginx reads as the
// worker_connections directive; when there is none, it makes the first
// commented-out directive active. Prose that names the directive stays a
// comment, and an active and a commented directive never become two.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zeqcfg {

// Region markers of the listen edit: a "#", optional white space, the
// scheme, optional white space and the word server. The "#" is escaped
// because a bare "#" can start a comment in a sed script.
inline constexpr std::string_view kHttpMarker = R"(\#\s*HTTP\s*server\b)";
inline constexpr std::string_view kHttpsMarker = R"(\#\s*HTTPS\s*server\b)";

// The script that sets port on the listen lines of every region that
// marker opens and closes (see sed_scripts.cc for the forms of directive).
std::string ListenScript(std::string_view marker, uint16_t port);

// The script that sets the worker connection limit to limit.
std::string WorkerConnectionsScript(uint64_t limit);

// The shell command line running script in place on the file at path.
std::string SedInPlace(std::string_view script, std::string_view path);

}  // namespace zeqcfg
