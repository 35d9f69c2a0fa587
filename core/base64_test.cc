/*
 * Checks the decoder and encoder against a table of cases kept in a data file, a set of known
 * vectors and generated bytes. Error cases compare the whole message, so the reported offset is
 * tested along with the refusal. The random test ties both directions together: what EncodeBase64
 * writes must decode to the same bytes after line breaks are put in.
 */
#include "core/base64.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "testing/sandbox.h"

namespace zeq {
namespace {

using testing::Hex;

constexpr char kCases[] = ZEQ_SOURCE_DIR "/testing/data/base64/cases.tsv";

// The table is split at line ends and tabs, so its texts spell those bytes as \n, \r and \t. Any
// other escaped character stands for itself, and a lone backslash at the end is kept.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char c = s[++i];
      out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
    } else {
      out += s[i];
    }
  }
  return out;
}

TEST(Base64Test, SharedCases) {
  std::ifstream in(kCases);
  ASSERT_TRUE(in.good()) << kCases;
  int cases = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("#")) continue;
    size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    std::string text = Unescape(line.substr(0, tab));
    std::string expected = line.substr(tab + 1);
    auto got = DecodeBase64(text);
    if (expected.starts_with("OK")) {
      // Skips "OK" and one separator; a bare "OK" expects a successful decode to no bytes.
      std::string hex = expected.size() > 3 ? expected.substr(3) : "";
      ASSERT_TRUE(got) << line << ": " << got.error().Text();
      EXPECT_EQ(Hex(*got), hex) << line;
    } else {
      ASSERT_FALSE(got) << line;
      // The offset starts at the fifth character of the field and is compared as text.
      EXPECT_EQ(got.error().Text(), "illegal base64 data at input byte " + expected.substr(4))
          << line;
    }
    ++cases;
  }
  // Keeps a table that has lost its cases from passing unnoticed.
  EXPECT_GT(cases, 10);
}

TEST(Base64Test, EncodesKnownVectors) {
  // RFC 4648, section 10.
  const std::pair<std::string_view, std::string_view> kVectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (auto [plain, encoded] : kVectors) EXPECT_EQ(EncodeBase64(plain), encoded) << plain;
}

// Any bytes, encoded and then broken into lines at random places, decode back.
TEST(Base64Test, RoundTripThroughLineBreaks) {
  // A fixed seed gives the same sequence on every run, so a failure can be repeated.
  std::mt19937 rng(20240501);
  for (int round = 0; round < 500; ++round) {
    std::string bytes(rng() % 70, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    std::string text = EncodeBase64(bytes);
    for (int breaks = rng() % 4; breaks > 0; --breaks) {
      // The + 1 lets a break land after the last character too; others may fall between padding
      // characters.
      text.insert(rng() % (text.size() + 1), rng() % 2 ? "\n" : "\r\n");
    }
    auto got = DecodeBase64(text);
    ASSERT_TRUE(got) << Hex(bytes) << " as " << text << ": " << got.error().Text();
    EXPECT_EQ(*got, bytes) << text;
  }
}

// A byte outside the alphabet is reported at its own offset, wherever it is.
TEST(Base64Test, ForeignByteNamesItsOffset) {
  // 32 characters make eight full groups without padding, so the bad byte visits every place of a
  // group.
  std::string text = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldY";
  for (char bad : {' ', '-', '_', '.', '\t', '\0', '\x80', '\xff'}) {
    for (size_t at = 0; at < text.size(); ++at) {
      std::string broken = text;
      broken[at] = bad;
      auto got = DecodeBase64(broken);
      ASSERT_FALSE(got) << at;
      EXPECT_EQ(got.error().Text(), "illegal base64 data at input byte " + std::to_string(at));
    }
  }
}

TEST(Base64Test, PaddingAfterLineBreak) {
  // The second "=" may follow a line break; a wrong byte there names the
  // first "=".
  EXPECT_EQ(DecodeBase64("QQ=\r\n=").value_or("?"), "A");
  EXPECT_EQ(DecodeBase64("QQ=\nA").error().Text(), "illegal base64 data at input byte 2");
  // The padding ends at offset 3 and the line feeds take 4 and 5, which puts the stray Q at 6.
  EXPECT_EQ(DecodeBase64("QQ==\n\nQ").error().Text(), "illegal base64 data at input byte 6");
}

}  // namespace
}  // namespace zeq
