/*
 * Converts between bytes and base64 text. DecodeBase64 looks each character up in a table built at
 * compile time, gathers the values in fours and hands each full group to Emit. The first "="
 * passes control to ReadPadding, which must account for the rest of the text before the shorter
 * last group is emitted. EncodeBase64 works in blocks of three bytes and pads a remainder of one
 * or two. No state is kept between calls.
 */
#include "core/base64.h"

#include <array>
#include <cstdint>

namespace zeq {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kNotInAlphabet = 0xff;
constexpr char kPad = '=';

constexpr std::array<uint8_t, 256> MakeDecodeMap() {
  std::array<uint8_t, 256> map{};
  // Zero is the value of 'A', so foreign bytes need a marker outside 0 to 63.
  for (auto& v : map) v = kNotInAlphabet;
  for (size_t i = 0; i < kAlphabet.size(); ++i) {
    map[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  }
  return map;
}
constexpr std::array<uint8_t, 256> kDecodeMap = MakeDecodeMap();

bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }

std::unexpected<Error> Illegal(size_t offset) {
  return Fail("illegal base64 data at input byte " + std::to_string(offset));
}

size_t SkipLineBreaks(std::string_view text, size_t at) {
  while (at < text.size() && IsLineBreak(text[at])) ++at;
  return at;
}

// Appends the bytes of one group of `count` sextets (2 to 4).
void Emit(const std::array<uint8_t, 4>& six, int count, std::string& out) {
  // Four sextets make 24 bits, first one highest. "QQ==" gives 16 and 16, so bits is 0x410000 and
  // the single byte out is 0x41, "A".
  uint32_t bits = (uint32_t{six[0]} << 18) | (uint32_t{six[1]} << 12) | (uint32_t{six[2]} << 6) |
                  uint32_t{six[3]};
  out.push_back(static_cast<char>(bits >> 16));
  if (count > 2) out.push_back(static_cast<char>(bits >> 8));
  if (count > 3) out.push_back(static_cast<char>(bits));
}

// The padding that closes a group with `count` sextets, starting at the "="
// at offset `pad`. Returns the offset after the padding, or the error.
Result<size_t> ReadPadding(std::string_view text, size_t pad, int count) {
  // One sextet holds only 6 bits, less than a byte, so padding needs at least two before it.
  if (count < 2) return Illegal(pad);
  size_t at = pad + 1;
  if (count == 2) {
    at = SkipLineBreaks(text, at);
    if (at == text.size()) return Illegal(text.size());
    if (text[at] != kPad) return Illegal(pad);
    ++at;
  }
  at = SkipLineBreaks(text, at);
  if (at < text.size()) return Illegal(at);
  return at;
}

}  // namespace

Result<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::array<uint8_t, 4> six{};
  int count = 0;
  for (size_t at = 0; at < text.size(); ++at) {
    char c = text[at];
    // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
    uint8_t v = kDecodeMap[static_cast<uint8_t>(c)];
    if (v != kNotInAlphabet) {
      six[count++] = v;
      if (count == 4) {
        Emit(six, 4, out);
        six = {};
        count = 0;
      }
      continue;
    }
    if (IsLineBreak(c)) continue;
    if (c != kPad) return Illegal(at);
    auto end = ReadPadding(text, at, count);
    if (!end) return std::unexpected(end.error());
    // ReadPadding has accepted everything up to the end of the text, so decoding stops here.
    Emit(six, count, out);
    return out;
  }
  // "QUJDRE" ends with two characters of an open group, so the offset is 6 - 2 = 4.
  if (count != 0) return Illegal(text.size() - count);
  return out;
}

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t bits = (uint32_t{static_cast<uint8_t>(bytes[i])} << 16) |
                    (uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8) |
                    uint32_t{static_cast<uint8_t>(bytes[i + 2])};
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(bits >> shift) & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  // A lone "f" (0x66) gives 0x660000, whose top sextets 25 and 32 are "Zg"; "==" completes the
  // group.
  uint32_t bits = uint32_t{static_cast<uint8_t>(bytes[i])} << 16;
  if (rest == 2) bits |= uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8;
  out.push_back(kAlphabet[(bits >> 18) & 63]);
  out.push_back(kAlphabet[(bits >> 12) & 63]);
  out.push_back(rest == 2 ? kAlphabet[(bits >> 6) & 63] : kPad);
  out.push_back(kPad);
  return out;
}

}  // namespace zeq
