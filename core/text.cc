/*
 * Finds and strips white space at either end of UTF-8 text. SpaceAtFront and SpaceAtBack measure
 * one character, trying a single ASCII byte first and then DecodeSpace; the trim functions repeat
 * them until they return 0. The results are views into the caller's bytes, so those bytes must
 * outlive them.
 */
#include "core/text.h"

#include <cstdint>

namespace zeq {
namespace {

bool IsAsciiSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsUnicodeSpace(uint32_t cp) {
  switch (cp) {
    case 0x85: case 0xa0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202f: case 0x205f: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200a;
  }
}

// Decodes the two- or three-byte sequence at s (all that Unicode white space
// needs); returns its length, or 0 when s does not start with one.
size_t DecodeSpace(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.size() >= 2 && (b(0) & 0xe0) == 0xc0 && (b(1) & 0xc0) == 0x80) {
    // U+00A0 arrives as c2 a0: (0x02 << 6) | 0x20 gives 0xa0, so the length is 2.
    uint32_t cp = (uint32_t(b(0) & 0x1f) << 6) | (b(1) & 0x3f);
    return IsUnicodeSpace(cp) ? 2 : 0;
  }
  if (s.size() >= 3 && (b(0) & 0xf0) == 0xe0 && (b(1) & 0xc0) == 0x80 && (b(2) & 0xc0) == 0x80) {
    uint32_t cp = (uint32_t(b(0) & 0x0f) << 12) | (uint32_t(b(1) & 0x3f) << 6) | (b(2) & 0x3f);
    return IsUnicodeSpace(cp) ? 3 : 0;
  }
  return 0;
}

}  // namespace

size_t SpaceAtFront(std::string_view text) {
  if (text.empty()) return 0;
  if (IsAsciiSpace(static_cast<unsigned char>(text[0]))) return 1;
  return DecodeSpace(text);
}

size_t SpaceAtBack(std::string_view text) {
  if (text.empty()) return 0;
  if (IsAsciiSpace(static_cast<unsigned char>(text.back()))) return 1;
  // The decoded length must equal n. For a text of c2 a0 78, n = 3 decodes the leading U+00A0 as
  // 2; accepting that would cut off the final x.
  for (size_t n : {size_t{2}, size_t{3}}) {
    if (text.size() >= n && DecodeSpace(text.substr(text.size() - n)) == n) return n;
  }
  return 0;
}

std::string_view TrimLeftSpace(std::string_view text) {
  while (size_t n = SpaceAtFront(text)) text.remove_prefix(n);
  return text;
}

std::string_view TrimRightSpace(std::string_view text) {
  while (size_t n = SpaceAtBack(text)) text.remove_suffix(n);
  return text;
}

std::string_view TrimSpace(std::string_view text) { return TrimRightSpace(TrimLeftSpace(text)); }

}  // namespace zeq
