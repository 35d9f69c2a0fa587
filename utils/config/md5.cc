/*
 * Feeds data piece by piece into one nettle context and renders its digest as hexadecimal text.
 */
#include "utils/config/md5.h"

#include <cstdint>

namespace zeq {

void Md5::Update(std::string_view data) {
  md5_update(&ctx_, data.size(), reinterpret_cast<const uint8_t*>(data.data()));
}

std::string Md5::HexDigest() {
  static constexpr char kHex[] = "0123456789abcdef";
  uint8_t digest[MD5_DIGEST_SIZE];
  md5_digest(&ctx_, sizeof digest, digest);
  std::string hex;
  hex.reserve(2 * sizeof digest);
  for (uint8_t b : digest) {
    // High half first: 0xd4 gives "d", then "4".
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex;
}

}  // namespace zeq
