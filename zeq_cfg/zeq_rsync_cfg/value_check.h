// Tests: zeq_cfg/zeq_rsync_cfg/zeq_rsync_cfg_test.cc
//
// Texts from rsync.json become values of the daemon's extension file, written
// bare as "name = value" lines that the daemon reads line by line. The daemon
// takes a value's characters as they stand and joins the next line to one
// that ends in a backslash, so a closing backslash would swallow the line
// after it. The other refusals (comment characters, a backquote, blanks at
// either end, a value wrapped in quotes) stay as a guard: such a value is
// likely not what its sender meant the daemon to read.
#pragma once

#include <string_view>

#include "core/error.h"

namespace zeq::rsync {

// Refuses value with "<field> must not ...", naming the field, never the
// value.
Status RequireDaemonValue(std::string_view field, std::string_view value);

}  // namespace zeq::rsync
