// Tests: zeq_cfg/zeq_rsync_cfg/zeq_rsync_cfg_test.cc
//
// Texts from rsync.json become values of the daemon's extension file, which
// is saved in the INI form and read by the daemon line by line. The daemon
// takes a value's characters as they stand and joins the next line to one
// that ends in a backslash. So a value is fit only when the INI form writes
// it bare and loads it back unchanged: quotes the INI form would add stay in
// the daemon's value, a value wrapped in quotes loses them on the next load,
// and a closing backslash swallows the line after it.
#pragma once

#include <string_view>

#include "core/error.h"

namespace zeq::rsync {

// Refuses value with "<field> must not ...", naming the field, never the
// value.
Status RequireDaemonValue(std::string_view field, std::string_view value);

}  // namespace zeq::rsync
