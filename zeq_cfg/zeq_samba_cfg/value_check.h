// Tests: zeq_cfg/zeq_samba_cfg/zeq_samba_cfg_test.cc
//
// Texts from smb.json end up as values on lines of files that Samba reads.
// Samba ends a value at a line break and joins the next line to a value
// whose line ends in a backslash (white space after it ignored), so such a
// text could add option lines of its own or swallow the line after it.
#pragma once

#include <optional>
#include <string_view>

namespace zeq::samba {

// What makes text unfit to stand as a value on one line, as the end of a
// message ("must not ..."), or nothing when it is fit.
std::optional<std::string_view> LineHazard(std::string_view text);

}  // namespace zeq::samba
