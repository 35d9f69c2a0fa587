// Base64: every text decodes, or fails naming an offset no further than its
// end; what decodes has three bytes per four characters less one per "=",
// line breaks aside, and encodes to a text that decodes to it again; every
// byte string survives encoding and decoding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>

#include "core/base64.h"

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

std::string WithoutLineBreaks(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '\n' && c != '\r') out += c;
  }
  return out;
}

// Three bytes per group of four characters, less one per padding "=".
size_t DecodedSize(std::string_view groups) {
  size_t unpadded = groups.find_last_not_of('=') + 1;  // npos + 1 is 0
  return groups.size() / 4 * 3 - (groups.size() - unpadded);
}

void CheckDecode(std::string_view text) {
  static const std::regex kError("illegal base64 data at input byte ([0-9]+)");
  zeq::Result<std::string> decoded = zeq::DecodeBase64(text);
  if (!decoded) {
    std::smatch m;
    const std::string& error = decoded.error().Text();
    if (!std::regex_match(error, m, kError)) Die("unexpected error text: " + error);
    if (std::stoull(m[1]) > text.size()) Die("offset beyond the text: " + error);
    return;
  }
  if (decoded->size() != DecodedSize(WithoutLineBreaks(text))) Die("decoded length does not match");
  zeq::Result<std::string> again = zeq::DecodeBase64(zeq::EncodeBase64(*decoded));
  if (!again || *again != *decoded) Die("re-encoded text decodes differently");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  CheckDecode(bytes);
  std::string encoded = zeq::EncodeBase64(bytes);
  zeq::Result<std::string> back = zeq::DecodeBase64(encoded);
  if (!back || *back != bytes) Die("encoded bytes do not decode back");
  return 0;
}
