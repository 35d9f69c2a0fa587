// Tests: zeq_cfg/zeq_samba_cfg/zeq_samba_cfg_test.cc
//
// The customized options file, read and written line by line in Samba's own
// syntax: its sections named exactly "Global" are rebuilt from the
// free-form options of smb.json on every call, as one section at the end,
// while every other line stays byte for byte in its place. Values are
// written bare, since Samba takes quotes literally; a name holding ":"
// (a module option such as fruit:metadata) is written as it is.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zeq::samba {

inline constexpr std::string_view kCustomizePath = "/etc/samba/smb-customize.conf";

// One "key=value" text as its key and value (both trimmed), or nothing for a
// text to skip: no "=", an empty key or one Samba would read as a section
// header or comment ("[", "#", ";" first), a line break or NUL anywhere, or
// a value Samba would join to the next line (closing backslash).
std::optional<std::pair<std::string, std::string>> SplitCustomizeEntry(std::string_view text);

// The new text of the file: old without its "Global" sections, then one
// "[Global]" section holding the entries as "key = value" lines, in the
// order each key first came, with its last value.
std::string CustomizeText(std::string_view old, const std::vector<std::string>& entries);

// Rebuilds the customized options file. Reports nothing: an unreadable file
// counts as empty, a failed save leaves only its ERROR diagnostic.
void setCustomizeConf(const std::vector<std::string>& entries);

}  // namespace zeq::samba
