// Tests: staging/udiff_test.cc
//
// Unified diffs of two texts, as `patch -p1` reads them: three lines of
// context, hunks merged when their context meets, and the "\ No newline at
// end of file" mark after a last line without a line feed.
#pragma once

#include <string>
#include <string_view>

namespace zeq::staging {

// The diff turning old_text into new_text under the header lines
// "--- old_name" and "+++ new_name"; empty when the texts are equal.
std::string UnifiedDiff(std::string_view old_name, std::string_view new_name,
                        std::string_view old_text, std::string_view new_text);

}  // namespace zeq::staging
