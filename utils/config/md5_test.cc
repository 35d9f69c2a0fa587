/*
 * Checks Md5 against published digests, then against itself: random data hashed in one piece must
 * match the same data hashed in many. The second test also reuses each object after its digest.
 */
#include "utils/config/md5.h"

#include <gtest/gtest.h>

#include <random>

namespace zeq {
namespace {

std::string Repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// The test suite of RFC 1321, appendix A.5.
TEST(Md5, KnownDigests) {
  const std::pair<std::string, std::string_view> kCases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {Repeat("1234567890", 8), "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [data, digest] : kCases) {
    Md5 md5;
    md5.Update(data);
    EXPECT_EQ(md5.HexDigest(), digest) << data;
  }
}

// Fed in random pieces, the digest is that of the whole, and a digest
// starts the state over.
TEST(Md5, PiecesMakeTheWhole) {
  // The fixed seed gives the same data and cuts on every run, so a failing round can be repeated.
  std::mt19937 rng(11);
  std::string data(5000, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  Md5 whole;
  whole.Update(data);
  std::string want = whole.HexDigest();
  for (int round = 0; round < 50; ++round) {
    Md5 md5;
    for (size_t at = 0; at < data.size();) {
      // A piece may be empty, when the remainder is 0, and the minimum keeps the last one from
      // running past the end.
      size_t n = std::min<size_t>(rng() % 200, data.size() - at);
      md5.Update(std::string_view(data).substr(at, n));
      at += n;
    }
    ASSERT_EQ(md5.HexDigest(), want) << "round " << round;
    // Any state left from the 5000 bytes would change this digest of "abc".
    md5.Update("abc");
    EXPECT_EQ(md5.HexDigest(), "900150983cd24fb0d6963f7d28e17f72");
  }
}

}  // namespace
}  // namespace zeq
