// The unified diff, judged by patch itself: every diff applied with
// `patch -p1` to the old text must give exactly the new one.
#include "staging/udiff.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "testing/sandbox.h"

namespace zeq::staging {
namespace {

using testing::ReadText;
using testing::RunArgv;
using testing::ScratchDir;
using testing::WriteText;

// What `patch -p1` makes of old_text with the diff, run in a scratch folder
// as it runs from / on the appliance.
std::string Patched(const std::string& old_text, const std::string& diff, bool created) {
  ScratchDir dir;
  if (!created) WriteText(dir / "etc/f.conf", old_text);
  WriteText(dir / "diff", diff);
  auto run = RunArgv({"/bin/sh", "-c", "cd \"$1\" && patch -p1 --quiet < diff", "sh", dir.Path()});
  EXPECT_EQ(run.status, 0) << run.out << run.err << diff;
  return ReadText(dir / "etc/f.conf");
}

void ExpectPatchGives(const std::string& old_text, const std::string& new_text) {
  std::string diff = UnifiedDiff("a/etc/f.conf", "b/etc/f.conf", old_text, new_text);
  EXPECT_EQ(Patched(old_text, diff, false), new_text) << diff;
}

std::string Numbered(int from, int to) {
  std::string text;
  for (int i = from; i <= to; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

TEST(UnifiedDiff, PatchGivesTheNewText) {
  const std::string twenty = Numbered(1, 20);
  struct Case {
    const char* name;
    std::string old_text, new_text;
  } cases[] = {
      {"one line changed", "a\nb\nc\n", "a\nB\nc\n"},
      {"insert at the start", twenty, "first\n" + twenty},
      {"append at the end", twenty, twenty + "last\n"},
      {"emptied", twenty, ""},
      {"from empty", "", "x\ny\n"},
      {"old lacks the last line feed", "a\nb", "a\nb\n"},
      {"new lacks the last line feed", "a\nb\n", "a\nc"},
      {"both lack it, last line changed", "a\nb", "a\nc"},
      {"two far changes are two hunks", twenty,
       Numbered(1, 2) + "X\n" + Numbered(4, 17) + "Y\n" + Numbered(19, 20)},
      {"two near changes share a hunk", twenty,
       Numbered(1, 4) + "X\n" + Numbered(6, 11) + "Y\n" + Numbered(13, 20)},
      {"CRLF lines", "a\r\nb\r\nc\r\n", "a\r\nB\r\nc\r\n"},
      {"repeated lines", "x\nx\nx\nx\n", "x\nx\ny\nx\nx\nx\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectPatchGives(c.old_text, c.new_text);
  }
}

TEST(UnifiedDiff, EqualTextsHaveNoDiffAndANewFileComesFromDevNull) {
  EXPECT_EQ(UnifiedDiff("a/x", "b/x", "same\n", "same\n"), "");
  std::string diff = UnifiedDiff("/dev/null", "b/etc/f.conf", "", "new\nfile\n");
  EXPECT_TRUE(diff.starts_with("--- /dev/null\n+++ b/etc/f.conf\n@@ -0,0 +1,2 @@\n")) << diff;
  EXPECT_EQ(Patched("", diff, true), "new\nfile\n");
}

// Random edits of realistic files, and a rewrite too large for the
// shortest-edit search, which must still patch correctly.
TEST(UnifiedDiff, RandomEditsAndWholeRewritesPatchCorrectly) {
  std::mt19937 rng(7);
  for (int round = 0; round < 25; ++round) {
    std::string old_text, new_text;
    for (int i = 0; i < 200; ++i) {
      std::string line = "key" + std::to_string(rng() % 12) + " = v\n";
      old_text += line;
      switch (rng() % 6) {
        case 0: break;  // dropped
        case 1: new_text += "new" + std::to_string(rng() % 5) + "\n" + line; break;
        case 2: new_text += "changed\n"; break;
        default: new_text += line;
      }
    }
    SCOPED_TRACE(round);
    ExpectPatchGives(old_text, new_text);
  }
  std::string a, b;
  for (int i = 0; i < 3000; ++i) a += "a" + std::to_string(i) + "\n", b += "b" + std::to_string(i) + "\n";
  ExpectPatchGives(a, b);
}

}  // namespace
}  // namespace zeq::staging
