/*
 * Tests key derivation and sealing against published cipher answers, against a Python script run
 * as a separate process, and with damaged or malformed input. SealerFor builds each sealer from a
 * fixed identity and label, so no test reads the machine's own ID. The script checks both
 * directions: values it seals must open here, and values sealed here must open there. Binary data
 * crosses to it as hex.
 */
#include "tcrypto/tcrypto.h"

#include <gtest/gtest.h>

#include <random>

#include "core/base64.h"
#include "testing/sandbox.h"

namespace zeq::tcrypto {
namespace {

using testing::Hex;

// ZEQ_SOURCE_DIR must be a string literal supplied by the build, since it is joined to the path at
// compile time.
constexpr char kReference[] = ZEQ_SOURCE_DIR "/tcrypto/reference_seal.py";
constexpr std::string_view kIdentity = "3d1219c7c4c5404aaa1f6d2a48adfda4";
constexpr std::string_view kLabel = "rsync/v1/password";
constexpr std::string_view kAuthError =
    "解密失败（机器 ID 不匹配？）: cipher: message authentication failed";

// The reference implementation's one output line.
std::string Reference(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/python3", kReference};
  argv.insert(argv.end(), args.begin(), args.end());
  testing::RunResult run = testing::RunArgv(argv);
  EXPECT_EQ(run.status, 0) << run.err;
  // Removes just the line end, so an empty password, printed as a bare line feed, compares equal
  // to an empty string.
  if (!run.out.empty() && run.out.back() == '\n') run.out.pop_back();
  return run.out;
}

// Follows the same path as NewSealer, except that the identity is given instead of read.
Sealer SealerFor(std::string_view identity, std::string_view label) {
  return NewSealerWithKey(DeriveKeyFromIdentity(identity, label));
}

// Covers empty, multi-byte, long and shell-special text. The entry with a NUL needs its explicit
// length 3; without it the string would end at "a".
const std::vector<std::string> kPasswords = {"",
                                             "p",
                                             "s3cret!",
                                             "密码 with blanks",
                                             std::string(1000, 'x'),
                                             std::string("a\0b", 3),
                                             "=:'\"\\$`;#"};

// Reads two digits per byte, so "cafe" gives the bytes 0xca and 0xfe. A single digit left at the
// end is ignored.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// The published AES-256-GCM test cases without additional data
// (McGrew and Viega, test cases 13 to 15): key, nonce, plain, ciphertext || tag.
TEST(AeadTest, KnownAnswers) {
  const std::string kZeroKey(64, '0');
  const std::string kKey15 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
  const std::string kPlain15 =
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
      "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
  // 160 digits, 80 bytes: 64 of ciphertext, as long as the plain text, then the 16-byte tag in the
  // last 32 digits.
  const std::string kSealed15 =
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
      "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad"
      "b094dac5d93471bdec1a502270e3cc6c";
  const struct {
    std::string key, nonce, plain, sealed;
  } kCases[] = {
      {kZeroKey, std::string(24, '0'), "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {kZeroKey, std::string(24, '0'), std::string(32, '0'),
       "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
      {kKey15, "cafebabefacedbaddecaf888", kPlain15, kSealed15},
  };
  for (const auto& c : kCases) {
    Key key;
    std::string raw_key = Unhex(c.key);
    // The copy has no bounds check and key starts uninitialised, so each key in the table must be
    // exactly 64 digits.
    std::copy(raw_key.begin(), raw_key.end(), key.begin());
    Aead aead = Aead::New(key);
    auto sealed = aead.Seal(Unhex(c.nonce), Unhex(c.plain));
    ASSERT_TRUE(sealed) << sealed.error().Text();
    EXPECT_EQ(Hex(*sealed), c.sealed);
    // Opens the published value rather than the one just sealed, so a mistake shared by Seal and
    // Open cannot cancel out.
    auto plain = aead.Open(Unhex(c.nonce), Unhex(c.sealed));
    ASSERT_TRUE(plain) << plain.error().Text();
    EXPECT_EQ(Hex(*plain), c.plain);
  }
}

TEST(AeadTest, OnlyTwelveByteNonces) {
  Aead aead = Aead::New(Key{});
  // Sealed under a proper nonce, so the Open failures below can come only from the nonce's length.
  std::string sealed = *aead.Seal(std::string(kNonceSize, 'n'), "pw");
  for (size_t size : {size_t{0}, size_t{8}, kNonceSize - 1, kNonceSize + 1, size_t{16}}) {
    std::string nonce(size, 'n');
    auto seal = aead.Seal(nonce, "pw");
    ASSERT_FALSE(seal) << size;
    EXPECT_EQ(seal.error().Text(), "cipher: incorrect nonce length given to GCM");
    auto open = aead.Open(nonce, sealed);
    ASSERT_FALSE(open) << size;
    EXPECT_EQ(open.error().Text(), "cipher: incorrect nonce length given to GCM");
  }
}

TEST(SealerTest, PlainValuesPassThrough) {
  Sealer sealer = SealerFor(kIdentity, kLabel);
  // Near misses of the tag: no colon, lower case, another digit, a leading blank. Each must come
  // back as it is, even where the rest looks like base64.
  for (std::string_view value : {"", "AGCM1", "agcm1:QUJD", "AGCM2:QUJD", "hunter2", " AGCM1:x"}) {
    auto got = sealer.Open(value);
    ASSERT_TRUE(got) << value;
    EXPECT_EQ(*got, value);
  }
}

TEST(SealerTest, DerivesTheReferenceKey) {
  // Comparing the bare key separates a derivation mistake from a cipher one. The empty label is a
  // valid HKDF info.
  for (std::string_view label : {"rsync/v1/password", "", "other/v2/pwd"}) {
    Key key = DeriveKeyFromIdentity(kIdentity, label);
    std::string bytes(key.begin(), key.end());
    EXPECT_EQ(Hex(bytes), Reference({"key", Hex(kIdentity), std::string(label)})) << label;
  }
}

TEST(SealerTest, OpensReferenceSeals) {
  Sealer sealer = SealerFor(kIdentity, kLabel);
  for (const std::string& password : kPasswords) {
    // Passwords go as hex because a program argument ends at its first NUL, which would cut one of
    // them short.
    std::string sealed = Reference({"seal", Hex(kIdentity), std::string(kLabel), Hex(password)});
    ASSERT_TRUE(sealed.starts_with(kSealTag)) << sealed;
    auto got = sealer.Open(sealed);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, password);
    // Wrapped the way mail and editors wrap long lines.
    std::string wrapped(kSealTag);
    // Every piece, the last included, gets a line end. For the empty password the 40 base64
    // characters split into 16, 16 and 8.
    for (size_t at = kSealTag.size(); at < sealed.size(); at += 16) {
      wrapped += sealed.substr(at, 16) + "\r\n";
    }
    // "?" is not among the passwords, so a failed Open shows up as a mismatch.
    EXPECT_EQ(sealer.Open(wrapped).value_or("?"), password);
  }
}

TEST(SealerTest, ReferenceOpensOurSeals) {
  Sealer sealer = SealerFor(kIdentity, kLabel);
  for (const std::string& password : kPasswords) {
    auto sealed = Seal(sealer, password);
    ASSERT_TRUE(sealed) << sealed.error().Text();
    EXPECT_EQ(Reference({"open", Hex(kIdentity), std::string(kLabel), *sealed}), Hex(password));
  }
}

TEST(SealerTest, EmptyPasswordIsExactly28Bytes) {
  Sealer sealer = SealerFor(kIdentity, kLabel);
  auto sealed = Seal(sealer, "");
  ASSERT_TRUE(sealed);
  // No ciphertext remains between nonce and tag, which makes this the shortest value Open accepts;
  // MalformedValues tries one byte less.
  EXPECT_EQ(DecodeBase64(sealed->substr(kSealTag.size()))->size(), kNonceSize + kTagSize);
  EXPECT_EQ(sealer.Open(*sealed).value_or("?"), "");
}

TEST(SealerTest, FreshNonceEverySeal) {
  Sealer sealer = SealerFor(kIdentity, kLabel);
  auto a = Seal(sealer, "same");
  auto b = Seal(sealer, "same");
  ASSERT_TRUE(a && b);
  // 22 is the 6 characters of the tag, equal in both, plus the 16 that encode the 12 nonce bytes.
  EXPECT_NE(a->substr(0, 22), b->substr(0, 22));  // the nonce's 16 base64 characters and more
}

TEST(SealerTest, WrongMachineOrLabelFailsAuthentication) {
  std::string sealed = Reference({"seal", Hex(kIdentity), std::string(kLabel), Hex("pw")});
  // Each pair changes one input: another identity, a label differing in its last letter, an
  // identity without its first character. Any of them gives another key, so the tag check fails.
  for (auto [identity, label] : {std::pair<std::string_view, std::string_view>{"other", kLabel},
                                 {kIdentity, "rsync/v1/passwore"},
                                 {std::string_view(kIdentity).substr(1), kLabel}}) {
    auto got = SealerFor(identity, label).Open(sealed);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), kAuthError);
    // The cipher's own error must stay reachable beneath the wrapping message.
    ASSERT_NE(got.error().Cause(), nullptr);
    EXPECT_EQ(got.error().Cause()->Text(), "cipher: message authentication failed");
  }
}

// Changing any bit of any byte of nonce, ciphertext or tag is caught.
TEST(SealerTest, EveryAlterationIsCaught) {
  Sealer sealer = SealerFor(kIdentity, kLabel);
  std::string raw = *DecodeBase64(Seal(sealer, "pass")->substr(kSealTag.size()));
  std::mt19937 rng(7);
  // The 32 bytes are 12 of nonce, 4 of ciphertext and 16 of tag, so the loop reaches all three
  // parts.
  for (size_t at = 0; at < raw.size(); ++at) {
    std::string altered = raw;
    // XOR with a single set bit always changes the byte, so no round tests an unaltered value. The
    // fixed seed makes the choice of bits repeatable.
    altered[at] = static_cast<char>(altered[at] ^ (1 << (rng() % 8)));
    auto got = sealer.Open(std::string(kSealTag) + EncodeBase64(altered));
    ASSERT_FALSE(got) << "byte " << at;
    EXPECT_EQ(got.error().Text(), kAuthError);
  }
}

TEST(SealerTest, MalformedValues) {
  Sealer sealer = SealerFor(kIdentity, kLabel);
  // The first three decode, to 0, 0 and 27 bytes, and fail on length. The others fail in the
  // decoder, whose offsets count from behind the tag: byte 4 is the blank in one and the first
  // character after the padding in the other.
  const std::pair<std::string, std::string> kCases[] = {
      {"AGCM1:", "密文长度不足"},
      {"AGCM1:\n", "密文长度不足"},
      {"AGCM1:" + EncodeBase64(std::string(27, 'x')), "密文长度不足"},
      {"AGCM1:QQ", "解析密文 base64: illegal base64 data at input byte 0"},
      {"AGCM1:QUJD QUJD", "解析密文 base64: illegal base64 data at input byte 4"},
      {"AGCM1:QQ==QQ==", "解析密文 base64: illegal base64 data at input byte 4"},
  };
  for (const auto& [value, text] : kCases) {
    auto got = sealer.Open(value);
    ASSERT_FALSE(got) << value;
    EXPECT_EQ(got.error().Text(), text);
  }
  auto bad = sealer.Open("AGCM1:QQ");
  ASSERT_NE(bad.error().Cause(), nullptr);
  EXPECT_EQ(bad.error().Cause()->Text(), "illegal base64 data at input byte 0");
  // The length error is raised by Open itself and wraps nothing, so it has no cause.
  EXPECT_EQ(sealer.Open("AGCM1:").error().Cause(), nullptr);
}

}  // namespace
}  // namespace zeq::tcrypto
