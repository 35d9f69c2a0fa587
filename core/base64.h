// Tests: core/base64_test.cc
//
// Standard base64 (RFC 4648 alphabet, "=" padding required). The decoder
// skips line feeds and carriage returns wherever they stand, because sealed
// values travel through tools that wrap long lines; every other byte outside
// the alphabet, and any padding out of place, is an error that names a byte
// offset into the text, line breaks counted:
//   - a byte outside the alphabet: its own offset;
//   - an "=" in the first or second place of a group: its own offset;
//   - an "=" in the third place not followed by a second "=": the offset of
//     that first "=", or the text's length when the text ends there;
//   - the text ending inside a group: the length less the group's characters;
//   - anything but line breaks after the padding: its first such byte.
// Bits left over in the last character of a padded group are ignored.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace zeq {

// The decoded bytes, or "illegal base64 data at input byte N".
Result<std::string> DecodeBase64(std::string_view text);

// One line of standard base64 with padding.
std::string EncodeBase64(std::string_view bytes);

}  // namespace zeq
