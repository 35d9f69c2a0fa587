// Tests: core/log_test.cc
//
// The two line forms a program writes on standard error:
//   - the fatal line: "2024/05/01 13:45:07 <text>", then exit status 1;
//   - structured diagnostics: "<time> LEVEL message key=value ...", with keys
//     and values quoted when they are empty or hold a blank, "=", a double
//     quote or a control character. The threshold is INFO.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace zeq {

enum class Level { kDebug, kInfo, kWarn, kError };

using Attr = std::pair<std::string_view, std::string_view>;

// Local time as "YYYY/MM/DD hh:mm:ss".
std::string Timestamp();

// The whole diagnostic line (with its line feed), or "" below the threshold.
std::string FormatDiag(Level level, std::string_view msg, std::initializer_list<Attr> attrs);

// Writes FormatDiag's line to standard error.
void Diag(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});

// Writes the fatal line for err and ends the process with status 1.
[[noreturn]] void Fatal(const Error& err);

// The text as a double-quoted literal with backslash escapes: \" \\ \n \t \r
// and \xNN for other control bytes and bytes that are not valid UTF-8.
std::string Quote(std::string_view text);

// Writes all of text to a file descriptor, retrying short and interrupted
// writes; the error reads "write fd N: description".
Status WriteAll(int fd, std::string_view text);

}  // namespace zeq
