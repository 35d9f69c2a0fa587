// Small helpers that more than one test file needs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zeq::testing {

// A port on 127.0.0.1 that nothing listens on just now; 0 when none could
// be had.
uint16_t FreePort();

// Whether something on 127.0.0.1 accepts a connection on port now.
bool Accepts(uint16_t port);

// text with every from replaced by to, left to right; a replacement is not
// searched again.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to);

}  // namespace zeq::testing
