// Tests: zeq_cfg/zeq_samba_cfg/zeq_samba_cfg_test.cc
//
// The customized options file: an INI document whose section "Global" holds
// the free-form options of smb.json, rebuilt from them on every call while
// every other section stays as it was.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zeq::samba {

// One "key=value" text as its key and value (both trimmed), or nothing for a
// text to skip: no "=", an empty key, or a text that would reach beyond its
// line (a line break or NUL anywhere, a closing backslash).
std::optional<std::pair<std::string, std::string>> SplitCustomizeEntry(std::string_view text);

// Rebuilds "Global" of the customized options file from entries. Reports
// nothing: an unreadable file is replaced, a failed save leaves only its
// diagnostic.
void setCustomizeConf(const std::vector<std::string>& entries);

}  // namespace zeq::samba
