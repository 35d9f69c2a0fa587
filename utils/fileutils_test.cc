/*
 * Checks reading, merging and creating line-map files by calling the real functions on files in
 * scratch directories. The fixed cases compare the whole written file, its mode bits or the full
 * error text. The reference namespace holds a second, slower merge; random files go through both
 * it and WriteConfig, and the two must agree byte for byte. ConfigMap is held against std::map in
 * the same way. The random generators have fixed seeds, so a failing step comes up again on the
 * next run.
 */
#include "utils/fileutils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <sstream>

#include "testing/sandbox.h"

namespace zeq {
namespace {

using testing::AsNobody;
using testing::ModeOf;
using testing::PathExists;
using testing::ReadText;
using testing::ScratchDir;
using testing::WriteText;

using Changes = std::vector<std::pair<std::string, std::string>>;

// Changes is a list rather than a map so that a case keeps the order it was written in: C given
// before B shows that the merge sorts what it appends.
ConfigMap ToMap(const Changes& changes) { return {changes.begin(), changes.end()}; }

struct timespec MtimeOf(const std::string& path) {
  // Zeroed because the result of stat is not looked at; a path without a status reads as time zero
  // instead of stray bytes.
  struct stat st = {};
  ::stat(path.c_str(), &st);
  return st.st_mtim;
}

// timespec has no equality operator of its own, so both fields are compared.
bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// An old modification time, so that a rewrite cannot go unnoticed.
void Age(const std::string& path) {
  // utimensat takes the access time first and the modification time second. Both are set, though
  // only the second is read back by MtimeOf.
  struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// A file (or none), the separator and the changes, and the exact file that
// WriteConfig must leave.
struct MergeCase {
  // Shown through SCOPED_TRACE when the case fails.
  const char* name;
  std::optional<std::string> input;  // nullopt: no file
  // Passed to WriteConfig as it stands, so an empty one tests the fallback to a blank.
  std::string sep;
  Changes changes;
  std::string want;
  // Not used when input is nullopt, since no file is written then.
  mode_t input_mode = 0644;
  mode_t want_mode = 0644;
};

// Two cases traced. "Port\t22" read with the blank separator holds no blank, so the whole text is
// the key: the line gains a closing blank, and the change to Port finds no line and is appended. A
// change to "# c" is taken by the comment line, but a key starting with "#" is written without a
// value, so the "x" leaves no trace and nothing is appended.
const MergeCase kMergeCases[] = {
    {"last line without a line feed is merged and ends in one", "A 1\nB 2", " ", {{"B", "3"}},
     "A 1\nB 3\n"},
    {"comment lines, indented too, come back trimmed without a separator",
     "# note\n   # indented note\nKey v\n", " ", {}, "# note\n# indented note\nKey v\n"},
    {"comment lines with the separator =", "# note\n\t#x=y\nKey=v\n", "=", {{"Key", "w"}},
     "# note\n#x=y\nKey=w\n"},
    {"a section header read with = comes back alone", "[global]\n  workgroup = WG\n", "=",
     {{"workgroup", "NEW"}}, "[global]\nworkgroup=NEW\n"},
    {"a bracketed key with a value keeps it", "[global]=x\n[s]=\n", "=", {}, "[global]=x\n[s]\n"},
    {"a bracketed key with a blank-separated value keeps it", "[g] v w\n", " ", {}, "[g] v w\n"},
    {"a key-only line gains the blank separator", "DoWtmpLog\nPort 21\n", " ", {{"Port", "2121"}},
     "DoWtmpLog \nPort 2121\n"},
    {"a key-only line gains the = separator", "flag\n", "=", {}, "flag=\n"},
    {"a tab is not the blank separator", "Port\t22\n", " ", {{"Port", "2222"}},
     "Port\t22 \nPort 2222\n"},
    {"duplicate keys: only the first changes", "a=1\na=2\n", "=", {{"a", "3"}}, "a=3\na=2\n"},
    {"indentation lost, blank lines kept as empty lines",
     "  Key  value  \n \t \n\n\tOther x\n", " ", {}, "Key value\n\n\nOther x\n"},
    {"runs of blanks inside a value survive", "ServerName My  Box\nPort 21\n", " ",
     {{"Port", "22"}}, "ServerName My  Box\nPort 22\n"},
    {"a value holding the separator = is kept whole",
     "[global]\n\tsocket options=SO_RCVBUF=8192 SO_SNDBUF=8192\n", "=", {{"x", "1"}},
     "[global]\nsocket options=SO_RCVBUF=8192 SO_SNDBUF=8192\nx=1\n"},
    {"blanks around = are dropped", "  key = a value  \n", "=", {}, "key=a value\n"},
    {"a new key goes after every existing line", "A 1\n\n# c\n", " ", {{"B", "2"}},
     "A 1\n\n# c\nB 2\n"},
    {"new keys are appended in key order", "A 1\n", " ", {{"C", "3"}, {"B", "2"}},
     "A 1\nB 2\nC 3\n"},
    {"an empty new value leaves the separator", "A 1\n", " ", {{"A", ""}}, "A \n"},
    {"keys match with their letter case", "port 1\n", " ", {{"Port", "2"}}, "port 1\nPort 2\n"},
    {"carriage returns are trimmed", "A 1\r\nB 2\r\n", " ", {}, "A 1\nB 2\n"},
    {"Unicode white space is trimmed", "\xc2\xa0Key value\xe3\x80\x80\n", " ", {},
     "Key value\n"},
    {"a change may name a comment line (it holds the line as key)", "# c\n", " ", {{"# c", "x"}},
     "# c\n"},
    {"an empty separator means the blank", "A 1\n", "", {{"A", "2"}}, "A 2\n"},
    {"the existing file's bits are kept", "A 1\n", " ", {{"A", "2"}}, "A 2\n", 0600, 0600},
    {"a missing file is made from the changes, bits 0644", std::nullopt, "=", {{"k", "v"}},
     "k=v\n"},
};

TEST(WriteConfig, MergeTable) {
  // Pinned so that the mode checks do not depend on the umask the tests start under. 022 takes no
  // bit away from 0644 or 0600.
  testing::ScopedUmask mask(022);
  for (const MergeCase& c : kMergeCases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case; otherwise the case without an input file would find the file
    // of the case before it.
    ScratchDir dir;
    std::string path = dir / "f.conf";
    if (c.input) WriteText(path, *c.input, c.input_mode);
    Status st = WriteConfig(path, ToMap(c.changes), c.sep);
    // A failed ASSERT returns from the test, so the cases after it are not run; a failed EXPECT
    // lets them go on.
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    EXPECT_EQ(ReadText(path), c.want);
    EXPECT_EQ(ModeOf(path), c.want_mode) << std::oct << ModeOf(path);
    // A second run with no changes leaves the written file as it is.
    ASSERT_TRUE(WriteConfig(path, {}, c.sep).has_value());
    // Written lines must parse back to themselves. "DoWtmpLog " is trimmed to a key without a
    // separator and gains the blank again; "[s]" stays a header.
    EXPECT_EQ(ReadText(path), c.want);
  }
}

// Makes a comparison that ignores line order. getline drops the line feeds, so a missing one at
// the end goes unnoticed here; MergeTable compares exact bytes.
std::vector<std::string> SortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST(WriteConfig, MissingFileWithThreeChanges) {
  testing::ScopedUmask mask(022);
  ScratchDir dir;
  std::string path = dir / "new.conf";
  // No separator is passed, so this also covers the default blank, with a value that itself holds
  // a blank.
  ASSERT_TRUE(WriteConfig(path, {{"c", "3"}, {"a", "1"}, {"b", "two words"}}).has_value());
  EXPECT_EQ(SortedLines(ReadText(path)),
            (std::vector<std::string>{"a 1", "b two words", "c 3"}));
  EXPECT_EQ(ModeOf(path), 0644u);
}

TEST(WriteConfig, EmptyFileAndNoChangesIsLeftAlone) {
  ScratchDir dir;
  std::string path = dir / "empty.conf";
  WriteText(path, "", 0640);
  Age(path);
  auto before = MtimeOf(path);
  // No lines and no changes make an empty merged content, and WriteFile must not replace the file
  // with that. The aged time would show a rewrite even though the bytes would be equal.
  EXPECT_TRUE(WriteConfig(path, {}).has_value());
  EXPECT_TRUE(SameTime(MtimeOf(path), before));
  // The replacement is written under this name first, as the error texts in the tests below show,
  // so none may be left behind.
  EXPECT_FALSE(PathExists(path + ".config_tmp"));
}

// The file a dangling link names is created; the link stays. Where that
// file cannot be, the replacement fails naming it.
TEST(WriteConfig, DanglingSymbolicLinkNamesTheFileToCreate) {
  ScratchDir dir;
  std::string path = dir / "link.conf";
  // The link's target does not exist yet. Exists follows links and returns false, so WriteConfig
  // takes the path for a new file and merges from the changes alone.
  ASSERT_EQ(::symlink((dir / "store.conf").c_str(), path.c_str()), 0);
  ASSERT_TRUE(WriteConfig(path, {{"Port", "2222"}}).has_value());
  EXPECT_EQ(ReadText(dir / "store.conf"), "Port 2222\n");
  // Reading through the link shows that it still leads to store.conf.
  EXPECT_EQ(ReadText(path), "Port 2222\n");

  std::string nowhere = dir / "nowhere.conf";
  ASSERT_EQ(::symlink((dir / "nowhere/x").c_str(), nowhere.c_str()), 0);
  Status st = WriteConfig(nowhere, {{"Port", "2222"}});
  ASSERT_FALSE(st.has_value());
  // The temporary file belongs beside the link's target, not beside the link, so the missing
  // directory of the target is what the error names.
  EXPECT_EQ(st.error().Text(), "open " + (dir / "nowhere/x.config_tmp") + ": no such file or directory");
}

// Errors, as root: the target is never changed.
TEST(WriteConfig, Errors) {
  ScratchDir dir;
  WriteText(dir / "file", "A 1\n");
  // Needed only for its directory, which the first case below passes as if it were a configuration
  // file.
  testing::WriteText(dir / "dir/inside", "x");
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {dir / "dir", "WriteConfig1: it's not a file"},
      // Exists is false under a file, so this is WriteFile's error, unwrapped.
      {dir / "file/x", "open " + (dir / "file/x") + ".config_tmp: not a directory"},
      {dir / "missing/x", "open " + (dir / "missing/x") + ".config_tmp: no such file or directory"},
  };
  for (const Case& c : cases) {
    Status st = WriteConfig(c.path, {{"A", "2"}});
    ASSERT_FALSE(st.has_value()) << c.path;
    EXPECT_EQ(st.error().Text(), c.want);
  }
  // One case uses this file as a directory in its path; the failure must not touch its content.
  EXPECT_EQ(ReadText(dir / "file"), "A 1\n");
}

TEST(ParsConfig, LinesAndMergedMap) {
  ScratchDir dir;
  std::string path = dir / "f";
  // Holds one line of each kind, a key given twice and a last line without a line feed. "b = x=y "
  // splits at the first "=" only, giving the key "b" and the value "x=y".
  WriteText(path, "# head\n\n  a=1\nb = x=y \n[global]\na=2\nkey only");
  auto parsed = ParsConfig(path, "=");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
  using K = ConfigLine::Kind;
  // ConfigLine is copied into tuples because they bring the comparison that the struct does not
  // define.
  std::vector<std::tuple<K, std::string, std::string>> got;
  for (const ConfigLine& l : parsed->lines) got.emplace_back(l.kind, l.key, l.value);
  EXPECT_EQ(got, (decltype(got){{K::kComment, "# head", ""},
                                 {K::kBlank, "", ""},
                                 {K::kEntry, "a", "1"},
                                 {K::kEntry, "b", "x=y"},
                                 {K::kEntry, "[global]", ""},
                                 {K::kEntry, "a", "2"},
                                 {K::kEntry, "key only", ""}}));
  // Blank and comment lines do not enter the map, and the second "a" line overwrites the first, so
  // "a" is "2" here while lines keeps both.
  EXPECT_EQ(parsed->merged,
            (ConfigMap{{"a", "2"}, {"b", "x=y"}, {"[global]", ""}, {"key only", ""}}));
}

TEST(ParsConfig, BlankSeparatorKeepsRunsInsideTheValue) {
  ScratchDir dir;
  // The first line splits at its first blank; the rest is trimmed and cut into "My", "" and "Box",
  // which join to "My  Box" again. "[a b]" is no section header with this separator: it splits
  // into "[a" and "b]".
  WriteText(dir / "f", "ServerName  My  Box \nPort\t22\n[a b]\n");
  auto parsed = ParsConfig(dir / "f");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->merged,
            (ConfigMap{{"ServerName", "My  Box"}, {"Port\t22", ""}, {"[a", "b]"}}));
}

TEST(ParsConfig, Errors) {
  ScratchDir dir;
  WriteText(dir / "file", "A 1\n");
  testing::WriteText(dir / "dir/inside", "x");
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {dir / "missing", "stat " + (dir / "missing") + ": no such file or directory"},
      {dir / "file/x", "stat " + (dir / "file/x") + ": not a directory"},
      {dir / "dir", "it's not a file"},
  };
  for (const Case& c : cases) {
    auto parsed = ParsConfig(c.path);
    ASSERT_FALSE(parsed.has_value()) << c.path;
    // Unlike the errors of WriteConfig, these carry no prefix. They come from the status check,
    // which is made before the file is opened.
    EXPECT_EQ(parsed.error().Text(), c.want);
  }
}

// Root reads everything; unreadable paths need another user.
TEST(LineMapFiles, UnreadablePathsAsAnotherUser) {
  ScratchDir dir;
  std::string secret = dir / "secret.conf";
  WriteText(secret, "A 1\n", 0600);
  std::string hidden = dir / "closed/f.conf";
  WriteText(hidden, "A 1\n", 0644);
  ::chmod((dir / "closed").c_str(), 0700);
  // Each outcome becomes a line of text under the other user and is compared afterwards, so one
  // string shows which of the six calls differs.
  std::string got = AsNobody([&] {
    std::string out;
    auto p1 = ParsConfig(secret);
    out += (p1 ? "parsed" : p1.error().Text()) + "\n";
    // The status of this file can be read, so it counts as existing, and the merge fails on
    // opening it, hence the WriteConfig1 prefix.
    Status w1 = WriteConfig(secret, {{"A", "2"}});
    out += (w1 ? "written" : w1.error().Text()) + "\n";
    auto p2 = ParsConfig(hidden);
    out += (p2 ? "parsed" : p2.error().Text()) + "\n";
    // The closed directory hides the status, so the file counts as new. The old content is never
    // opened, and the failure comes from creating the temporary file, without a prefix.
    Status w2 = WriteConfig(hidden, {{"A", "2"}});
    out += (w2 ? "written" : w2.error().Text()) + "\n";
    out += std::string(Exists(hidden) ? "exists" : "missing") + "\n";
    // The path is missing, so TouchFile goes on to create it, which the other user may not do in
    // this directory.
    Status t = TouchFile(dir / "new");
    out += (t ? "touched" : t.error().Text()) + "\n";
    return out;
  });
  EXPECT_EQ(got, "open " + secret + ": permission denied\n" +
                     "WriteConfig1: open " + secret + ": permission denied\n" +
                     "stat " + hidden + ": permission denied\n" +
                     "open " + hidden + ".config_tmp: permission denied\n" +
                     "missing\n" +
                     "open " + (dir / "new") + ": permission denied\n");
  EXPECT_EQ(ReadText(secret), "A 1\n");
  EXPECT_EQ(ReadText(hidden), "A 1\n");
}

TEST(Exists, FollowsLinks) {
  ScratchDir dir;
  WriteText(dir / "f", "x");
  ASSERT_EQ(::symlink((dir / "f").c_str(), (dir / "good").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "none").c_str(), (dir / "dangling").c_str()), 0);
  EXPECT_TRUE(Exists(dir / "f"));
  // A readable status is enough, so a directory counts as well.
  EXPECT_TRUE(Exists(dir.Path()));
  EXPECT_TRUE(Exists(dir / "good"));
  EXPECT_FALSE(Exists(dir / "dangling"));
  EXPECT_FALSE(Exists(dir / "none"));
  // A path that runs through a regular file gives false, the same answer as for a missing one.
  EXPECT_FALSE(Exists(dir / "f/x"));
}

TEST(TouchFile, CreatesOnlyWhatIsMissing) {
  // Set so that the umask shows in the result: 0666 without the bits of 027 is 0640.
  testing::ScopedUmask mask(027);
  ScratchDir dir;
  std::string made = dir / "made";
  ASSERT_TRUE(TouchFile(made).has_value());
  EXPECT_EQ(ReadText(made), "");
  EXPECT_EQ(ModeOf(made), 0640u);

  std::string kept = dir / "kept";
  WriteText(kept, "content\n", 0600);
  Age(kept);
  auto before = MtimeOf(kept);
  // The open call truncates, so only the earlier return for an existing path keeps this content.
  ASSERT_TRUE(TouchFile(kept).has_value());
  EXPECT_EQ(ReadText(kept), "content\n");
  EXPECT_TRUE(SameTime(MtimeOf(kept), before));

  EXPECT_TRUE(TouchFile(dir.Path()).has_value());  // a directory exists too
  // Parent directories are not created.
  Status st = TouchFile(dir / "missing/f");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "open " + (dir / "missing/f") + ": no such file or directory");
}

// A plain reading of the merge rules, one change at a time with a scan per
// change, for ASCII files. The kit must agree with it on random files.
namespace reference {

// Knows ASCII white space only, so the files compared must hold no other kind. Once a first
// character is found, a last one exists too: for " a b " they are at 1 and 3, which gives a length
// of 3.
std::string Trim(std::string s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// A default Line is a blank one, which is what Parse returns for a line of white space alone.
struct Line {
  bool blank = true;
  std::string key, value;
};

// Needs a separator that is not empty, since the fallback to a blank is not repeated here.
Line Parse(const std::string& raw, const std::string& sep) {
  std::string t = Trim(raw);
  if (t.empty()) return {};
  if (t[0] == '#') return {false, t, ""};
  size_t at = t.find(sep);
  if (at == std::string::npos) return {false, t, ""};
  std::string key = Trim(t.substr(0, at));
  std::string rest = t.substr(at + sep.size());
  // With any other separator the value is kept whole, further separators included.
  if (sep != " ") return {false, key, Trim(rest)};
  std::string value;
  std::istringstream in(rest);
  bool first = true;
  // Segments are trimmed one by one, so a tab between blanks vanishes while the blanks stay: "a \t
  // b" becomes "a  b". Empty segments at either end leave only outer blanks, which the last Trim
  // removes.
  for (std::string seg; std::getline(in, seg, ' '); first = false) {
    value += (first ? "" : " ") + Trim(seg);
  }
  return {false, key, Trim(value)};
}

std::string Merge(const std::string& file, const std::map<std::string, std::string>& changes,
                  const std::string& sep) {
  std::vector<Line> lines;
  size_t start = 0;
  // A closing line feed puts start at the file's size and ends the loop without an extra blank
  // line. Without one, start passes the size by one, which ends it too.
  while (start < file.size()) {
    size_t end = file.find('\n', start);
    if (end == std::string::npos) end = file.size();
    lines.push_back(Parse(file.substr(start, end - start), sep));
    start = end + 1;
  }
  // std::map runs in key order, so the lines added at the end come out sorted as WriteConfig
  // promises.
  for (const auto& [key, value] : changes) {
    // Finds the first line with the key, so later duplicates keep their values. Blank lines are
    // skipped because their empty key would match a change whose key is empty, as a line like "=x"
    // can produce.
    auto it = std::find_if(lines.begin(), lines.end(),
                           [&](const Line& l) { return !l.blank && l.key == key; });
    if (it != lines.end()) {
      it->value = value;
    } else {
      lines.push_back({false, key, value});
    }
  }
  std::string out;
  for (const Line& l : lines) {
    if (l.blank) {
      out += "\n";
    } else if (!l.key.empty() && l.key.front() == '[' && l.key.back() == ']' && l.value.empty()) {
      out += l.key + "\n";
    } else if (!l.key.empty() && l.key.front() == '#') {
      out += l.key + "\n";
    } else {
      out += l.key + sep + l.value + "\n";
    }
  }
  return out;
}

}  // namespace reference

TEST(WriteConfig, AgreesWithAPlainReadingOnRandomFiles) {
  // Chosen to collide: separators, comment marks, lone brackets, tabs and carriage returns land at
  // the edges of keys and values, where trimming and splitting are easiest to get wrong.
  const std::vector<std::string> pieces = {"A", "B", "Port", "c", "#", " ", "  ", "\t", "=",
                                           "[", "]", "\r", "x=y", "1", "My  Box"};
  const std::vector<std::string> keys = {"A", "B", "Port", "c", "new", "[g]", "x"};
  const std::vector<std::string> values = {"1", "v w", "", "x  y", "a=b"};
  std::mt19937 rng(20240501);
  auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  ScratchDir dir;
  std::string path = dir / "f";
  for (int round = 0; round < 600; ++round) {
    // Odd rounds use the blank and even ones "=". Rounds 0 and 1 of each four hand the parsed map
    // back and rounds 2 and 3 do not, so both separators meet both kinds of change.
    std::string sep = round % 2 ? " " : "=";
    std::string file;
    // Up to seven lines of up to five pieces each; none at all gives an empty file or an empty
    // line.
    for (int lines = rng() % 8; lines > 0; --lines) {
      for (int n = rng() % 6; n > 0; --n) file += pick(pieces);
      file += "\n";
    }
    if (rng() % 3 == 0) file += pick(pieces) + pick(pieces);  // no closing line feed
    WriteText(path, file);
    ConfigMap changes;
    // Half the rounds hand the file's own merged map back, as the Samba
    // program does.
    if (round % 4 < 2) {
      auto parsed = ParsConfig(path, sep);
      ASSERT_TRUE(parsed.has_value());
      // The map holds each key's last value, and the merge puts it on the key's first line: "A=1",
      // "A=2" becomes "A=2", "A=2".
      changes = std::move(parsed->merged);
    }
    for (int n = rng() % 4; n > 0; --n) changes[pick(keys)] = pick(values);

    Status st = WriteConfig(path, changes, sep);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    // Building a std::map from the changes gives the reference the key order it relies on.
    std::string want =
        reference::Merge(file, {changes.begin(), changes.end()}, sep);
    // An empty result leaves the file as it was.
    ASSERT_EQ(ReadText(path), want.empty() ? file : want)
        << "sep [" << sep << "] file:\n" << file;
  }
}

// ConfigMap against std::map on random operations, across several growths
// of its index and removals.
TEST(ConfigMap, AgreesWithStdMapOnRandomOperations) {
  std::mt19937 rng(7);
  ConfigMap map;
  std::map<std::string, std::string> want;
  for (int step = 0; step < 20000; ++step) {
    // With 3000 keys over 20000 steps, most keys come up several times, so overwriting, erasing
    // and adding again are covered as well as growth.
    std::string key = "k" + std::to_string(rng() % 3000);
    std::string value = std::to_string(step);
    switch (rng() % 8) {
      case 0:
        ASSERT_EQ(map.erase(key), want.erase(key)) << key;
        break;
      case 1: {
        // try_emplace must leave an existing value alone. Each step's value is unique, so an
        // overwrite would show in the comparison below.
        auto [it, added] = map.try_emplace(key, value);
        auto [want_it, want_added] = want.try_emplace(key, value);
        ASSERT_EQ(added, want_added) << key;
        ASSERT_EQ(it->second, want_it->second) << key;
        break;
      }
      default:
        map[key] = value;
        want[key] = value;
    }
    // Looks up the key just touched, so a broken index is caught near the step that broke it.
    ASSERT_EQ(map.find(key) != map.end(), want.contains(key)) << key;
  }
  // Compared before the contents, because copying into a std::map would hide an entry held twice.
  ASSERT_EQ(map.size(), want.size());
  EXPECT_EQ((std::map<std::string, std::string>(map.begin(), map.end())), want);
  for (const auto& [key, value] : want) EXPECT_EQ(map.find(key)->second, value) << key;
  EXPECT_EQ(map.find("k-absent"), map.end());
}

TEST(ConfigMap, OrderDuplicatesAndEquality) {
  ConfigMap map{{"b", "1"}, {"a", "2"}, {"b", "3"}};
  std::vector<std::string> keys;
  for (const auto& [key, value] : map) keys.push_back(key + "=" + value);
  // In the order the keys came in; of duplicates the first counts, as in
  // the standard maps.
  EXPECT_EQ(keys, (std::vector<std::string>{"b=1", "a=2"}));
  // Equality ignores the order of insertion; the three checks after it differ in a value, in a key
  // and in size.
  EXPECT_EQ(map, (ConfigMap{{"a", "2"}, {"b", "1"}}));
  EXPECT_NE(map, (ConfigMap{{"a", "2"}, {"b", "9"}}));
  EXPECT_NE(map, (ConfigMap{{"a", "2"}, {"c", "1"}}));
  EXPECT_NE(map, (ConfigMap{{"a", "2"}}));
  ConfigMap moved = std::move(map);
  EXPECT_EQ(moved["a"], "2");
  // A map that never held an entry must still answer lookups and removals.
  ConfigMap empty;
  EXPECT_EQ(empty.find("a"), empty.end());
  EXPECT_EQ(empty.erase("a"), 0u);
}

// Files longer than one read, with lines across read boundaries and a line
// longer than a read, come back line for line.
TEST(WriteConfig, LongFilesAndLongLines) {
  std::string file;
  // Value lengths run from 0 to 96, so line ends fall at shifting offsets. The long line goes in
  // after Key1000, well before the size limit stops the loop.
  for (int i = 0; file.size() < 300000; ++i) {
    file += "Key" + std::to_string(i) + " " + std::string(i % 97, 'v') + "\n";
    if (i == 1000) file += "Long " + std::string(150000, 'x') + "\n";
  }
  // A second Key5 on an unfinished last line: the change goes to the first one, this one keeps its
  // value and gains a line feed, and "Z" is appended after it.
  file += "Key5 second";
  std::map<std::string, std::string> changes = {{"Key5", "new"}, {"Long", "short"}, {"Z", "1"}};
  ScratchDir dir;
  WriteText(dir / "f", file);
  ASSERT_TRUE(WriteConfig(dir / "f", {changes.begin(), changes.end()}).has_value());
  EXPECT_EQ(ReadText(dir / "f"), reference::Merge(file, changes, " "));
  auto parsed = ParsConfig(dir / "f");
  ASSERT_TRUE(parsed.has_value());
  // The merged map takes the last line of a key, so it shows "second" although the first Key5 line
  // now reads "new".
  EXPECT_EQ(parsed->merged["Key5"], "second");
  EXPECT_EQ(parsed->merged["Long"], "short");
  // This key lies behind the long line, so its 60 characters show that reading stayed in step
  // after it.
  EXPECT_EQ(parsed->merged["Key2000"], std::string(2000 % 97, 'v'));
}

}  // namespace
}  // namespace zeq
