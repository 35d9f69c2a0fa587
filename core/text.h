// Tests: core/text_test.cc
//
// White space as the configuration files see it: the ASCII blanks, tabs and
// line breaks plus the other Unicode white-space characters, in UTF-8.
#pragma once

#include <string_view>

namespace zeq {

// Length in bytes of the white-space character that starts text, or 0.
size_t SpaceAtFront(std::string_view text);
// Length in bytes of the white-space character that ends text, or 0.
size_t SpaceAtBack(std::string_view text);

std::string_view TrimLeftSpace(std::string_view text);
std::string_view TrimRightSpace(std::string_view text);
std::string_view TrimSpace(std::string_view text);

}  // namespace zeq
