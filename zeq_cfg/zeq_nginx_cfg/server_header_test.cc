#include "zeq_cfg/zeq_nginx_cfg/server_header.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "core/file.h"
#include "testing/sandbox.h"

namespace zeqcfg {
namespace {

using zeq::testing::ModeOf;
using zeq::testing::ReadText;
using zeq::testing::ScratchDir;
using zeq::testing::WriteText;

// Sets the file's modification time far in the past and reads it back, so a
// test can tell whether the file was written at all.
constexpr time_t kOldTime = 1000000000;
void Age(const std::string& path) {
  struct timespec times[2] = {{kOldTime, 0}, {kOldTime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}
time_t ModTime(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_mtim.tv_sec;
}

// nginx's reader of a quoted string: a backslash before a quote or a
// backslash is dropped (\t, \r, \n become the control characters).
std::string NginxUnquote(std::string_view quoted) {
  std::string out;
  for (size_t i = 0; i < quoted.size(); ++i) {
    char c = quoted[i];
    if (c == '\\' && i + 1 < quoted.size()) {
      char n = quoted[i + 1];
      if (n == '\'' || n == '"' || n == '\\') { out += n; ++i; continue; }
      if (n == 't') { out += '\t'; ++i; continue; }
      if (n == 'r') { out += '\r'; ++i; continue; }
      if (n == 'n') { out += '\n'; ++i; continue; }
    }
    out += c;
  }
  return out;
}

TEST(ServerHeaderLine, EscapesQuotesAndBackslashesOnly) {
  struct Case {
    std::string name;
    std::string line;
  } cases[] = {
      {"nginx/$nginx_version", "more_set_headers 'Server:nginx/$nginx_version';"},
      {"a'b\\c", R"(more_set_headers 'Server:a\'b\\c';)"},
      {"My \"Box\" `x` $y", "more_set_headers 'Server:My \"Box\" `x` $y';"},
      {"\\t\\n", R"(more_set_headers 'Server:\\t\\n';)"},
      {"''", R"(more_set_headers 'Server:\'\'';)"},
      {"; } server { listen 1; #", "more_set_headers 'Server:; } server { listen 1; #';"},
  };
  for (const Case& c : cases) EXPECT_EQ(ServerHeaderLine(c.name), c.line) << c.name;
}

// Whatever printable name is given, nginx reads back exactly that name, and
// the quoted string ends only at the line's closing quote.
TEST(ServerHeaderLine, NginxReadsBackTheName) {
  const std::string alphabet = "ab'\\\"$ ;{}#tnr/";
  uint32_t seed = 12345;
  for (int round = 0; round < 2000; ++round) {
    std::string name;
    int len = round % 12;
    for (int i = 0; i < len; ++i) {
      seed = seed * 1103515245 + 12345;
      name += alphabet[(seed >> 16) % alphabet.size()];
    }
    std::string line = ServerHeaderLine(name);
    std::string_view prefix = "more_set_headers '";
    ASSERT_TRUE(line.starts_with(prefix));
    ASSERT_TRUE(line.ends_with("';"));
    std::string_view body(line);
    body = body.substr(prefix.size(), body.size() - prefix.size() - 2);
    // No unescaped quote inside: every quote has an odd run of backslashes before it.
    for (size_t i = 0; i < body.size(); ++i) {
      if (body[i] != '\'') continue;
      size_t run = 0;
      while (run < i && body[i - 1 - run] == '\\') ++run;
      ASSERT_EQ(run % 2, 1u) << name;
    }
    size_t trailing = 0;
    while (trailing < body.size() && body[body.size() - 1 - trailing] == '\\') ++trailing;
    ASSERT_EQ(trailing % 2, 0u) << name;
    EXPECT_EQ(NginxUnquote(body), "Server:" + name) << name;
  }
}

TEST(CheckServerName, RefusesEveryControlCharacter) {
  for (int b = 0; b < 256; ++b) {
    std::string name = "a" + std::string(1, static_cast<char>(b)) + "b";
    bool control = b < 0x20 || b == 0x7f;
    auto st = CheckServerName(name);
    EXPECT_EQ(st.has_value(), !control) << b;
    if (!st) {
      EXPECT_EQ(st.error().Text(), "http_server_name must not hold a control character");
    }
  }
  EXPECT_TRUE(CheckServerName(""));
  EXPECT_TRUE(CheckServerName("caf\xc3\xa9 \xe2\x9c\x93"));
}

TEST(ReplaceServerHeaders, OnlyFirstColumnDirectivesWithServer) {
  const std::string line = "more_set_headers 'Server:X';";
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"more_set_headers 'Server: old';\n", line + "\n"},
      {"more_set_headers \"Server:old\";", line},  // last line without a line break
      {"  more_set_headers 'Server:old';\n", "  more_set_headers 'Server:old';\n"},
      {"more_set_headers 'X-Frame-Options: DENY';\n", "more_set_headers 'X-Frame-Options: DENY';\n"},
      {"more_set_headers -s 404 'Server:a';\n", line + "\n"},
      {"#more_set_headers 'Server:a';\n", "#more_set_headers 'Server:a';\n"},
      {"more_set_headersServer:\n", line + "\n"},
      {"Server: more_set_headers\n", "Server: more_set_headers\n"},
      {"more_set_headers 'server:a';\n", "more_set_headers 'server:a';\n"},
      {"a\r\nmore_set_headers 'Server:a';\r\nb\n\n", "a\r\n" + line + "\nb\n\n"},
      {"x\nmore_set_headers 'Server:1';\ny\nmore_set_headers 'Server:2';\n",
       "x\n" + line + "\ny\n" + line + "\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(ReplaceServerHeaders(c.in, line), c.out) << c.in;
}

// A new file takes the old one's place whole (a full disk mid-write then
// cannot leave half a file), with the old one's bits.
TEST(SetServerHeader, ReplacesTheFileKeepingBits) {
  ScratchDir dir;
  std::string path = dir / "nginx-http.conf";
  WriteText(path, "more_set_headers 'Server:old';\nserver_tokens off;", 0640);
  struct stat before;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ASSERT_TRUE(SetServerHeader(path, "a'b\\c"));
  EXPECT_EQ(ReadText(path), "more_set_headers 'Server:a\\'b\\\\c';\nserver_tokens off;");
  EXPECT_EQ(ModeOf(path), 0640u);
  struct stat after;
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_FALSE(zeq::testing::PathExists(path + ".config_tmp"));
}

TEST(SetServerHeader, FailuresLeaveTheFile) {
  ScratchDir dir;
  std::string path = dir / "nginx-http.conf";
  auto missing = SetServerHeader(path, "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + path + ": no such file or directory");

  const std::string original = "more_set_headers 'Server:old';\n";
  WriteText(path, original);
  Age(path);
  auto refused = SetServerHeader(path, "bad\nname");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "http_server_name must not hold a control character");
  EXPECT_EQ(ReadText(path), original);
  EXPECT_EQ(ModTime(path), kOldTime);
  // Nothing to change, or nothing that qualifies: the file is not written.
  EXPECT_TRUE(SetServerHeader(path, "old"));
  EXPECT_EQ(ModTime(path), kOldTime);
  WriteText(path, "server_tokens off;\n");
  Age(path);
  EXPECT_TRUE(SetServerHeader(path, "new"));
  EXPECT_EQ(ReadText(path), "server_tokens off;\n");
  EXPECT_EQ(ModTime(path), kOldTime);
}

}  // namespace
}  // namespace zeqcfg
