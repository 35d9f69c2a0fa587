// Tests: core/line_rules_test.cc
//
// The rules for a text that becomes a value on one line of a service's
// line-based file, with their one set of messages. Every check of such a
// text (settings fields, customized options, sealed passwords, the INI
// writer's bare form) is built on these, so a rule changes in one place.
#pragma once

#include <string_view>

#include "core/error.h"

namespace zeq {

// Three double quotes open a quoted value where an INI loader reads it.
inline constexpr std::string_view kTripleQuote = "\"\"\"";
// A line starting with one of these is a comment to the INI loaders.
inline constexpr std::string_view kCommentMarks = "#;";

// A line feed, carriage return or NUL: a text holding one would add lines
// of its own.
bool HoldsLineBreak(std::string_view text);

// The services join the next line to a line that ends in a backslash, white
// space after it ignored. White space is what the writers trim (core/text.h),
// so a check and the line written agree on where the line ends.
bool EndsInBackslash(std::string_view text);

// One pair of matching quotes (double or single) around a text that holds
// no other such quote: the loaders that strip quotes take them away.
bool WrappedInQuotes(std::string_view text);

// Refused with "<field> must not hold a line feed, carriage return or NUL",
// naming the field, never the value.
Status RequireOneLine(std::string_view field, std::string_view value);

// RequireOneLine, and then refused with "<field> must not end in a
// backslash" when the value would swallow the line after it.
Status RequireOneWholeLine(std::string_view field, std::string_view value);

}  // namespace zeq
