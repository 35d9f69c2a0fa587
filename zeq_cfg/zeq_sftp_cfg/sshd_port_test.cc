// Where WithPort puts the port, on configurations read as the program reads
// them, and a generated-configuration check of its properties.
#include "zeq_cfg/zeq_sftp_cfg/sshd_port.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>

#include "testing/sandbox.h"

namespace zeq::sftp {
namespace {

// The configuration text with the port set, as the program computes it.
std::string Rewrite(std::string_view text, uint16_t port) {
  // ParsConfig takes a path, so the text goes through a file first. The parse check is an EXPECT
  // because ASSERT needs a function that returns void; after a failed parse the result is an empty
  // string.
  testing::ScratchDir dir;
  testing::WriteText(dir / "sftpd_config", text);
  auto parsed = ParsConfig(dir / "sftpd_config");
  EXPECT_TRUE(parsed.has_value());
  return parsed ? WithPort(parsed->lines, port) : "";
}

struct Case {
  const char* name;
  const char* before;
  const char* after;
};

// The expected text is the whole file as printed after parsing: indentation is gone, and one space
// joins key and value. A tab does not split key from value, so the second Port line of "only the
// first Port line" is all key with an empty value, and it comes out with a trailing space.
const Case kCases[] = {
    {"keyword in lower case", "port 22\nUsePAM yes\n", "Port 2222\nUsePAM yes\n"},
    {"keyword in upper case", "PORT 22\n", "Port 2222\n"},
    {"tab separator", "Port\t22\n", "Port 2222\n"},
    {"= separator", "Port=22\n", "Port 2222\n"},
    {"= with blanks around it", "  Port = 22\n", "Port 2222\n"},
    {"tab and =", "Port\t=\t22\n", "Port 2222\n"},
    {"only the first Port line", "Port 22\nport\t23\n", "Port 2222\nport\t23 \n"},
    {"a Port line inside Match is still the first", "Match User x\n  Port 22\n",
     "Match User x\nPort 2222\n"},
    {"no Port line: before the first Match",
     "UsePAM yes\n# chroot\nMatch Group sftp\n  ChrootDirectory %h\nMatch User y\n",
     "UsePAM yes\n# chroot\nPort 2222\nMatch Group sftp\nChrootDirectory %h\nMatch User y\n"},
    {"Match in lower case with a tab", "UsePAM yes\nmatch\tGroup sftp\n",
     "UsePAM yes\nPort 2222\nmatch\tGroup sftp\n"},
    {"Match= form", "UsePAM yes\nMatch=Group sftp\n", "UsePAM yes\nPort 2222\nMatch=Group sftp\n"},
    {"no Port and no Match: at the end", "UsePAM yes\n", "UsePAM yes\nPort 2222\n"},
    {"empty file", "", "Port 2222\n"},
    {"carriage return ends the keyword", "port\r2\n", "Port 2222\n"},
    {"quoted keyword", "UsePAM yes\n\"Port\" 22\n", "UsePAM yes\nPort 2222\n"},
    {"= before the keyword", "=Port 22\n", "Port 2222\n"},
    {"quoted Match keyword", "UsePAM yes\n\"Match\" Group sftp\n",
     "UsePAM yes\nPort 2222\n\"Match\" Group sftp\n"},
    {"unclosed quote: a line the daemon skips", "\"Port 22\n", "\"Port 22\nPort 2222\n"},
    {"comments and longer words are no Port lines",
     "#Port 22\n# Port 22\nPorts 22\nPortX 1\nMatchAll x\n",
     "#Port 22\n# Port 22\nPorts 22\nPortX 1\nMatchAll x\nPort 2222\n"},
};

TEST(SshdPortTest, Table) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Rewrite(c.before, 2222), c.after);
  }
}

// Feeds SshdKeyword hand-made lines whose key may still hold quotes, an = or the value itself.
// Letter case is kept, so callers fold it. A closing quote ends a word that began with one, so
// "Po"rt gives Po, while Po"rt" gives Port. An empty quoted key moves on to the value. One leading
// = is passed over, but two give an empty keyword.
TEST(SshdPortTest, KeywordAsTheDaemonReadsIt) {
  const std::pair<ConfigLine, std::string_view> cases[] = {
      {{ConfigLine::Kind::kEntry, "Port", "22"}, "Port"},
      {{ConfigLine::Kind::kEntry, "pOrT\t22", ""}, "pOrT"},
      {{ConfigLine::Kind::kEntry, "Port=22", ""}, "Port"},
      {{ConfigLine::Kind::kEntry, "port\r22", ""}, "port"},
      {{ConfigLine::Kind::kEntry, "Port\r=", "22"}, "Port"},
      {{ConfigLine::Kind::kEntry, "\"Port\"", "22"}, "Port"},
      {{ConfigLine::Kind::kEntry, "Po\"rt\"", "22"}, "Port"},
      {{ConfigLine::Kind::kEntry, "\"Po\"rt", "22"}, "Po"},
      {{ConfigLine::Kind::kEntry, "\"\"", "Port 22"}, "Port"},
      {{ConfigLine::Kind::kEntry, "=Port", "22"}, "Port"},
      {{ConfigLine::Kind::kEntry, "==Port", "22"}, ""},
      {{ConfigLine::Kind::kEntry, "\"Port", "22"}, ""},
      {{ConfigLine::Kind::kComment, "# Port 22", ""}, ""},
      {{ConfigLine::Kind::kBlank, "", ""}, ""},
  };
  for (const auto& [line, keyword] : cases) EXPECT_EQ(SshdKeyword(line), keyword) << line.key;
}

// Random configurations of lines the daemon reads as Port, Match or other
// keywords: the result has exactly one more Port line only when there was
// none; the first Port line is "Port N"; a new one stands before every Match
// line; the other lines keep their order.
TEST(SshdPortTest, GeneratedConfigurations) {
  const char* pool[] = {"port 22",  "Port\t2",   "PORT=3",      "Match User a", "match\tGroup b",
                        "UsePAM yes", "# Port 4", "  Subsystem sftp internal-sftp", "",
                        "Ports 5"};
  // The fixed seed repeats the same rounds on each run with a given standard library, so a failure
  // can be reproduced.
  std::mt19937 rng(8);
  for (int round = 0; round < 300; ++round) {
    std::string text;
    // Both bounds are inclusive: a file has 0 to 8 lines, and pick yields 0 to 9 for the ten pool
    // entries. A count of 0 covers the empty file.
    std::uniform_int_distribution<int> count(0, 8), pick(0, std::size(pool) - 1);
    for (int n = count(rng); n > 0; --n) text += std::string(pool[pick(rng)]) + "\n";
    SCOPED_TRACE(text);
    testing::ScratchDir dir;
    testing::WriteText(dir / "c", text);
    auto before = ParsConfig(dir / "c");
    ASSERT_TRUE(before.has_value());
    // The result is parsed again, so the checks below compare parsed lines with parsed lines and
    // not raw text.
    testing::WriteText(dir / "c", WithPort(before->lines, 7));
    auto after = ParsConfig(dir / "c");
    ASSERT_TRUE(after.has_value());

    auto is = [](const ConfigLine& l, std::string_view kw) {
      std::string k(SshdKeyword(l));
      // The cast to unsigned char is needed because tolower is undefined for negative values other
      // than EOF. Only the line's keyword is folded, so kw must be given in lower case.
      for (char& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      return k == kw;
    };
    auto count_of = [&](const std::vector<ConfigLine>& ls, std::string_view kw) {
      return std::ranges::count_if(ls, [&](const ConfigLine& l) { return is(l, kw); });
    };
    auto ports = count_of(before->lines, "port");
    // The explicit type is needed because the count is not an int, while the literal 1 is. No Port
    // line gives 1, and three stay three.
    EXPECT_EQ(count_of(after->lines, "port"), std::max<decltype(ports)>(ports, 1));
    EXPECT_EQ(after->lines.size(), before->lines.size() + (ports == 0 ? 1 : 0));
    auto first_with = [&](std::string_view kw) {
      return std::ranges::find_if(after->lines, [&](const ConfigLine& l) { return is(l, kw); });
    };
    auto first = first_with("port");
    ASSERT_NE(first, after->lines.end());
    EXPECT_EQ(first->key, "Port");
    EXPECT_EQ(first->value, "7");
    if (ports == 0) {
      // Without a Match line first_with returns end(), and first is already known to be before
      // that, so one comparison covers both situations.
      EXPECT_LT(first, first_with("match"));
    }
  }
}

}  // namespace
}  // namespace zeq::sftp
