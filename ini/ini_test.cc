/*
 * Checks documents by comparing whole texts. A document is built by hand through GetSection and
 * GetKey, or read by LoadText; Dump then shows its contents, or Write its file form, and the
 * result is set against an expected string. Rules of loading and writing sit in tables, each
 * walked by one test that names the current case with SCOPED_TRACE. The last part feeds cut and
 * random texts through LoadText and Write without looking at the result.
 */
#include "ini/ini.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/log.h"

namespace zeq::ini {
namespace {

// A compact, unambiguous view of a document: one line per section and key,
// every text quoted, comments after " #".
std::string Dump(const Document& doc) {
  // Section names go between the brackets as they are, unlike names and values, so the header "[ a
  // b ]" is expected back with its blanks in place.
  std::string out;
  auto comment = [&](const std::string& c) {
    // An empty comment adds nothing, so a dump line without " #" also asserts that there is no
    // comment.
    if (!c.empty()) out += " #" + Quote(c);
  };
  for (const auto& section : doc.Sections()) {
    out += "[" + section->Name() + "]";
    comment(section->comment);
    out += "\n";
    for (const Key& key : section->Keys()) {
      out += Quote(key.name) + "=" + Quote(key.value);
      comment(key.comment);
      out += "\n";
    }
  }
  return out;
}

// A failed load becomes text too, so a case that should have loaded reports the loader's message
// as a mismatch instead of dereferencing a missing document.
std::string LoadDump(std::string_view text) {
  Result<Document> doc = LoadText(text);
  return doc ? Dump(*doc) : "error: " + doc.error().Text();
}

// ---- document operations ----

TEST(IniDocument, StartsWithOnlyTheEmptyDefaultSection) {
  Document doc;
  ASSERT_EQ(doc.Sections().size(), 1u);
  EXPECT_EQ(doc.Sections()[0]->Name(), "DEFAULT");
  EXPECT_TRUE(doc.Sections()[0]->Keys().empty());
  // Comparing addresses shows that "" and "DEFAULT" reach the section already there, not a second
  // one with the same name.
  EXPECT_EQ(&doc.GetSection(""), doc.Sections()[0].get());
  EXPECT_EQ(&doc.GetSection("DEFAULT"), doc.Sections()[0].get());
  EXPECT_EQ(doc.FindSection(""), doc.Sections()[0].get());
}

TEST(IniDocument, SectionsAreCreatedLastAndFoundByExactName) {
  Document doc;
  Section& a = doc.GetSection("a");
  Section& b = doc.GetSection("b");
  EXPECT_EQ(&doc.GetSection("a"), &a);
  // These failed lookups come before the size check, which therefore also shows that FindSection
  // creates nothing: the three sections are the default one, a and b.
  EXPECT_EQ(doc.FindSection("A"), nullptr);
  EXPECT_EQ(doc.FindSection("missing"), nullptr);
  ASSERT_EQ(doc.Sections().size(), 3u);
  EXPECT_EQ(doc.Sections()[1].get(), &a);
  EXPECT_EQ(doc.Sections()[2].get(), &b);
}

TEST(IniDocument, DeletedSectionComesBackLastAndEmpty) {
  Document doc;
  Section& a = doc.GetSection("a");
  a.comment = "# old";
  a.GetKey("old").value = "1";
  doc.GetSection("b");
  // From here on the reference a is dangling, because deletion ends the section's lifetime. Only
  // again may be used for the new section.
  doc.DeleteSection("a");
  doc.DeleteSection("never there");
  EXPECT_EQ(doc.FindSection("a"), nullptr);
  Section& again = doc.GetSection("a");
  again.GetKey("new").value = "2";
  // The dump would show the old comment or key had either survived; "[a]" after "[b]" shows that
  // the section was appended anew.
  EXPECT_EQ(Dump(doc), "[DEFAULT]\n[b]\n[a]\n\"new\"=\"2\"\n");
}

TEST(IniDocument, DeletingTheDefaultSectionEmptiesItInPlace) {
  Document doc;
  Section& defaults = doc.GetSection("");
  defaults.comment = "c";
  defaults.GetKey("k").value = "v";
  doc.GetSection("s");
  doc.DeleteSection("DEFAULT");
  ASSERT_EQ(doc.Sections().size(), 2u);
  // The default section is emptied, not replaced, so the reference taken before the deletion must
  // still point at it.
  EXPECT_EQ(doc.Sections()[0].get(), &defaults);
  EXPECT_EQ(Dump(doc), "[DEFAULT]\n[s]\n");
  // The new key takes position 0, which k held before. A name index left uncleared would now find
  // k2 under the name "k".
  defaults.GetKey("k2");
  EXPECT_EQ(defaults.FindKey("k"), nullptr);
  EXPECT_NE(defaults.FindKey("k2"), nullptr);
}

TEST(IniDocument, KeysAppendKeepTheirPlaceAndStayPut) {
  Section s("s");
  Key& first = s.GetKey("first");
  first.comment = "# c";
  // Enough keys to make the storage and the name index grow many times while the reference first
  // is held.
  for (int i = 0; i < 5000; ++i) s.GetKey("k" + std::to_string(i)).value = std::to_string(i);
  s.GetKey("first").value = "changed";
  EXPECT_EQ(&s.GetKey("first"), &first);  // references survive growth
  EXPECT_EQ(first.value, "changed");
  EXPECT_EQ(first.comment, "# c");
  ASSERT_EQ(s.Keys().size(), 5001u);
  EXPECT_EQ(s.Keys()[0].name, "first");
  // "first" holds position 0, so key k<i> stands at i + 1: position 4321 is k4320.
  EXPECT_EQ(s.Keys()[4321].name, "k4320");
  for (int i = 0; i < 5000; i += 97) {
    // as_const picks the const overload of FindKey, which the other lookups here do not reach.
    const Key* k = std::as_const(s).FindKey("k" + std::to_string(i));
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->value, std::to_string(i));
  }
  EXPECT_EQ(s.FindKey("K1"), nullptr);
  // An empty name stands for the default section only in section lookups; among keys it is a name
  // like any other, here absent.
  EXPECT_EQ(s.FindKey(""), nullptr);
}

// ---- loading ----

struct LoadCase {
  const char* what;
  std::string_view input;
  std::string_view dump;
};

// Expected texts are in Dump's form. The byte-order marks are literals of their own because a hex
// escape takes in every hex digit after it, so "\xBF" directly followed by "a" would be one
// escape. In "continuation lines" the parts are trimmed before their backslash goes: "x ", "y", "z
// " and "w" join to "x yz w". In "short triple quote" the line has only 5 characters, so the first
// quote closes at the second and the name is empty.
const LoadCase kLoadCases[] = {
    {"byte-order marks", "\xEF\xBB\xBF" "a=1", "[DEFAULT]\n\"a\"=\"1\"\n"},
    {"utf-16 marks", "\xFE\xFF" "a=1\n", "[DEFAULT]\n\"a\"=\"1\"\n"},
    {"mark only at the start", "a=\xEF\xBB\xBF", "[DEFAULT]\n\"a\"=\"\xEF\xBB\xBF\"\n"},
    {"empty text", "", "[DEFAULT]\n"},
    {"blank and indented lines", "\n  \t\n   a = 1  \n\n", "[DEFAULT]\n\"a\"=\"1\"\n"},
    {"colon delimiter", "a: b=c", "[DEFAULT]\n\"a\"=\"b=c\"\n"},
    {"first delimiter wins", "a=b:c", "[DEFAULT]\n\"a\"=\"b:c\"\n"},
    {"comments gathered and trimmed", "  # one  \n;two\nk=v",
     "[DEFAULT]\n\"k\"=\"v\" #\"# one\\n;two\"\n"},
    {"trailing comments dropped", "k=v\n# gone", "[DEFAULT]\n\"k\"=\"v\"\n"},
    {"header takes comments, inner blanks kept", "# c\n[ a b ] ; x\nk=v",
     "[DEFAULT]\n[ a b ] #\"# c\\n; x\"\n\"k\"=\"v\"\n"},
    {"header name up to the last bracket", "[a]b] c", "[DEFAULT]\n[a]b]\n"},
    {"repeated section continues the first", "[a]\nx=1\n[b]\n#c\n[a]\ny=2",
     "[DEFAULT]\n[a] #\"#c\"\n\"x\"=\"1\"\n\"y\"=\"2\"\n[b]\n"},
    {"DEFAULT header continues the default section", "x=1\n[s]\n[DEFAULT]\ny=2",
     "[DEFAULT]\n\"x\"=\"1\"\n\"y\"=\"2\"\n[s]\n"},
    {"quoted names", "\"a=b\" = 1\n`c\"d` : 2\n\"\"\"e`f\"\"\" = 3\n\" g \"=4",
     "[DEFAULT]\n\"a=b\"=\"1\"\n\"c\\\"d\"=\"2\"\n\"e`f\"=\"3\"\n\"g\"=\"4\"\n"},
    {"short triple quote is a double-quoted name", "\"\"\"=1", "[DEFAULT]\n\"\"=\"1\"\n"},
    {"inline comment", "a = 1 ; note\nb=2#x;y", "[DEFAULT]\n\"a\"=\"1\" #\"; note\"\n\"b\"=\"2\" #\"#x;y\"\n"},
    {"inline comment joins gathered ones", "# g\na = 1 ;i", "[DEFAULT]\n\"a\"=\"1\" #\"# g\\n;i\"\n"},
    {"one pair of quotes removed", "a=\"x\"\nb='y'\nc='z\"\nd=\"\"\ne=\"a\"b\"\nf=\"'\"\ng='",
     "[DEFAULT]\n\"a\"=\"x\"\n\"b\"=\"y\"\n\"c\"=\"'z\\\"\"\n\"d\"=\"\"\n\"e\"=\"\\\"a\\\"b\\\"\"\n"
     "\"f\"=\"'\"\n\"g\"=\"'\"\n"},
    {"comment before quote removal", "a=\"x;y\"", "[DEFAULT]\n\"a\"=\"\\\"x\" #\";y\\\"\"\n"},
    {"triple quotes on one line", "a = \"\"\"x\"\"\"y\"\"\" ; ignored", "[DEFAULT]\n\"a\"=\"x\\\"\\\"\\\"y\"\n"},
    {"triple quotes over lines, raw", "a = \"\"\"x \n  # y\n[z]\n\"\"\" ; c\nb=1",
     "[DEFAULT]\n\"a\"=\"x \\n  # y\\n[z]\\n\" #\"; c\"\n\"b\"=\"1\"\n"},
    {"backquotes over lines", "a = `x\ny` tail", "[DEFAULT]\n\"a\"=\"x\\ny\"\n"},
    {"backquote value keeps its marks", "a = `#;\"'` ; c", "[DEFAULT]\n\"a\"=\"#;\\\"'\"\n"},
    {"continuation lines", "a = x \\\n  y\\\n z \\\n w\nb=1",
     "[DEFAULT]\n\"a\"=\"x yz w\"\n\"b\"=\"1\"\n"},
    {"continuation ends at an empty line", "a = x\\\n   \nb = 'q' ; c\\",
     "[DEFAULT]\n\"a\"=\"x\"\n\"b\"=\"'q' ; c\"\n"},
    {"continuation at the end of the text", "a = x\\", "[DEFAULT]\n\"a\"=\"x\"\n"},
    {"continued value has no comment or quote treatment", "a = \"x;\\\ny\"",
     "[DEFAULT]\n\"a\"=\"\\\"x;y\\\"\"\n"},
    {"repeated key keeps its place, takes value and comment", "# 1\nk=1\nj=0\nk=2\n[s]\n#s\nk=3",
     "[DEFAULT]\n\"k\"=\"2\"\n\"j\"=\"0\"\n[s]\n\"k\"=\"3\" #\"#s\"\n"},
    {"empty value", "a =\nb=   ; c", "[DEFAULT]\n\"a\"=\"\"\n\"b\"=\"\" #\"; c\"\n"},
    {"crlf lines", "a = 1\r\n\r\n[s]\r\nb = \"q\"\r\n", "[DEFAULT]\n\"a\"=\"1\"\n[s]\n\"b\"=\"q\"\n"},
};

TEST(IniLoad, Rules) {
  for (const LoadCase& c : kLoadCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(LoadDump(c.input), c.dump);
  }
}

struct ErrorCase {
  std::string_view input;
  std::string_view error;
};

// A line is shown from its first non-blank character, with its line feed if it had one. For an
// unclosed value the text names the line it began on and the last line read, which keeps its
// leading blanks ("\tb"); with no line after the first, that second text is empty.
const ErrorCase kErrorCases[] = {
    {"a=1\n  [broken ; x\nb=2", "unclosed section: [broken ; x\n"},
    {"[broken", "unclosed section: [broken"},
    {"[]", "empty section name"},
    {" [] ; c\n", "empty section name"},
    {"\t  = v\r\n", "empty key name: = v\r\n"},
    {":v", "empty key name: :v"},
    {"just words\n", "key-value delimiter not found: just words\n"},
    {"\"q\" no delimiter\n", "key-value delimiter not found: \"q\" no delimiter\n"},
    {"  \"open = 1\n", "missing closing key quote: \"open = 1\n"},
    {"`open = 1", "missing closing key quote: `open = 1"},
    {"\"\"\"abc\"\" = 1\n", "missing closing key quote: \"\"\"abc\"\" = 1\n"},
    {"a = \"\"\"x\ny\nz\n", "missing closing key quote from \"a = \\\"\\\"\\\"x\\n\" to \"z\\n\""},
    {"a = `x", "missing closing key quote from \"a = `x\" to \"\""},
    {"ok=1\n a = `x\n\tb", "missing closing key quote from \"a = `x\\n\" to \"\\tb\""},
};

TEST(IniLoad, ErrorTexts) {
  for (const ErrorCase& c : kErrorCases) {
    SCOPED_TRACE(Quote(c.input));
    Result<Document> doc = LoadText(c.input);
    // The message is built only when the check fails, which is when doc does hold a document, so
    // the dereference is valid.
    ASSERT_FALSE(doc.has_value()) << Dump(*doc);
    EXPECT_EQ(doc.error().Text(), c.error);
  }
}

TEST(IniLoad, FileErrorsAreSystemErrors) {
  Result<Document> doc = Load("/nonexistent/dir/x.ini");
  ASSERT_FALSE(doc.has_value());
  // Load hands on the error of reading the file unchanged, before any parsing.
  EXPECT_EQ(doc.error().Text(), "open /nonexistent/dir/x.ini: no such file or directory");
}

// ---- writing ----

struct WriteCase {
  const char* what;
  // A plain function pointer: the lambdas in the table must capture nothing to convert to it.
  void (*build)(Document&);
  std::string_view text;
};

// Names are padded to the longest one as written, quotes included: "`fruit:metadata`" takes 16
// characters, so "`a"b`" with its 5 gets 11 blanks before the usual " = ".
const WriteCase kWriteCases[] = {
    {"empty document", [](Document&) {}, ""},
    {"alignment and the empty value",
     [](Document& d) {
       d.GetSection("").GetKey("port").value = "873";
       d.GetSection("").GetKey("auth users");
     },
     "port       = 873\nauth users = \n"},
    {"keyless default, then a section",
     [](Document& d) { d.GetSection("Global").GetKey("a").value = "1"; }, "[Global]\na = 1\n"},
    {"empty lines between sections only",
     [](Document& d) {
       d.GetSection("").GetKey("k").value = "v";
       d.GetSection("s1").GetKey("a").value = "1";
       // A section without keys still gets its header and the empty line before the next one.
       d.GetSection("s2");
       d.GetSection("s3").GetKey("b").value = "2";
     },
     "k = v\n\n[s1]\na = 1\n\n[s2]\n\n[s3]\nb = 2\n"},
    {"value quoting",
     [](Document& d) {
       Section& s = d.GetSection("");
       s.GetKey("hash").value = "a#b";
       s.GetKey("semi").value = "a;b";
       s.GetKey("lead").value = " x";
       s.GetKey("tab").value = "x\t";
       s.GetKey("feed").value = "a\nb";
       // The backquote inside rules out backquotes around the value, so the triple quotes are used
       // although "#" and ";" alone would take backquotes.
       s.GetKey("bq").value = "a`b;#";
       // Written bare, this value would lose its own quotes on loading.
       s.GetKey("dq").value = "\"x\"";
     },
     "hash = `a#b`\nsemi = `a;b`\nlead = \" x\"\ntab  = \"x\t\"\nfeed = \"\"\"a\nb\"\"\"\n"
     "bq   = \"\"\"a`b;#\"\"\"\ndq   = `\"x\"`\n"},
    {"name quoting widens the alignment",
     [](Document& d) {
       Section& s = d.GetSection("x");
       s.GetKey("fruit:metadata").value = "1";
       s.GetKey("a\"b").value = "2";
       s.GetKey("c`d").value = "3";
       s.GetKey("e=").value = "4";
     },
     "[x]\n`fruit:metadata` = 1\n`a\"b`            = 2\n\"\"\"c`d\"\"\"        = 3\n"
     "`e=`             = 4\n"},
    {"comments: markers normalised, plain lines marked",
     [](Document& d) {
       Section& s = d.GetSection("s");
       // An unmarked line in a section's comment keeps its blanks after the added "; ", while in a
       // key's comment below it is trimmed. The closing line feed leaves an empty last line,
       // written as "; ".
       s.comment = "#x  \n;  y\n  plain  \n";
       s.GetKey("k").comment = "#\n  plain  ";
     },
     "# x\n; y\n;   plain  \n; \n[s]\n# \n; plain\nk = \n"},
    {"default comment without keys still written",
     [](Document& d) {
       d.GetSection("").comment = "# top";
       d.GetSection("s");
     },
     "# top\n[s]\n"},
    {"default section in lower case elsewhere gets a header",
     [](Document& d) { d.GetSection("default").GetKey("k").value = "v"; }, "[default]\nk = v\n"},
};

TEST(IniWrite, Form) {
  for (const WriteCase& c : kWriteCases) {
    SCOPED_TRACE(c.what);
    Document doc;
    c.build(doc);
    EXPECT_EQ(Write(doc), c.text);
  }
}

TEST(IniWrite, InlineCommentMovesAboveItsKey) {
  Result<Document> doc = LoadText("x = 1 ; note\n  y=\"2\"\n");
  ASSERT_TRUE(doc.has_value());
  // Comments above a key and behind its value load into the same field, so the place is not
  // remembered and both are written above. The indent and the needless quotes around 2 go as well.
  EXPECT_EQ(Write(*doc), "; note\nx = 1\ny = 2\n");
}

// What the predicates call bare is written bare and loads back the same;
// what they refuse is written quoted.
TEST(IniWrite, BarePredicatesMatchTheWrittenFormAndTheLoader) {
  struct Case {
    std::string_view text;
    bool name_bare;
    bool value_bare;
  };
  // The two answers differ because names and values are read by different rules. A leading "["
  // makes a key line a header but means nothing in a value; a lone leading quote opens a quoted
  // name, while a value loses quotes only as a pair; a closing backslash continues a value but not
  // a name.
  const Case cases[] = {
      {"plain", true, true},
      {"a b", true, true},
      {"with=sign", false, true},
      {"with:colon", false, true},
      {"#start", false, false},
      {";start", false, false},
      {"[start", false, true},
      {"\"start", false, true},
      {"`start", false, false},
      {"mid#mark", true, false},
      {" lead", true, false},
      {"trail\u00a0", true, false},
      {"ends\\", true, false},
      {"\"wrapped\"", false, false},
      {"'wrapped'", true, false},
      {"\"\"\"triple", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(NameReadsBackBare(c.text), c.name_bare);
    EXPECT_EQ(ValueReadsBackBare(c.text), c.value_bare);
    Document doc;
    doc.GetSection("s").GetKey("k").value = std::string(c.text);
    std::string text = Write(doc);
    // Comparing the equality with the flag checks both ways: a bare value must be written as it
    // is, and a refused one must not. The name predicate is checked against the table only, since
    // the key here is always "k".
    EXPECT_EQ(text == "[s]\nk = " + std::string(c.text) + "\n", c.value_bare) << text;
    Result<Document> back = LoadText(text);
    ASSERT_TRUE(back.has_value());
    const Key* key = back->FindSection("s")->FindKey("k");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->value, c.text);
  }
}

// ---- bad input ----

std::vector<std::string> SampleFiles() {
  std::vector<std::string> samples = {
      "\xEF\xBB\xBF# c\na = 1 ; x\n[s] # h\nb = \"\"\"m\nn\"\"\" ; t\nc = `p\nq`\nd = e \\\n f\\\n",
      "\"k\" = 1\n`j`:2\n\"\"\"l\"\"\"=3\n[t]\nv='q'\n",
  };
  std::filesystem::path dir = std::filesystem::path(ZEQ_SOURCE_DIR) / "testing/data/ini";
  // With an error code, a folder that cannot be opened gives an empty loop instead of an
  // exception, leaving the two samples above.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path().extension() != ".in") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    samples.push_back(text.str());
  }
  return samples;
}

// Whatever the bytes, the loader returns a document or an error; a document
// it returns can be written.
void LoadAnything(std::string_view text) {
  // Nothing is asserted about the outcome, as either a document or an error is acceptable.
  Result<Document> doc = LoadText(text);
  if (doc) Write(*doc);
}

TEST(IniLoad, TruncatedFilesNeverCrash) {
  size_t loaded = 0;
  for (const std::string& sample : SampleFiles()) {
    for (size_t n = 0; n <= sample.size(); ++n) {
      // The first part can end inside a quoted value or after a continuing backslash; the second
      // can begin in the middle of a line, a quote or a byte-order mark.
      LoadAnything(sample.substr(0, n));
      LoadAnything(sample.substr(n));
      ++loaded;
    }
  }
  // The count is of cut points, not of successful loads. The two built-in samples have 65 and 34
  // bytes, giving 66 + 35 = 101, so the check passes even without case files.
  EXPECT_GT(loaded, 100u);
}

TEST(IniLoad, RandomBytesNeverCrash) {
  // The seed is fixed, so every run tries the same texts and a failing round can be repeated.
  std::mt19937 rng(20240501);
  // Bytes the loader reacts to, plus anything at all.
  constexpr std::string_view kHot = "\n\r\t []#;=:\"'`\\\xEF\xBB\xBF\xFE\xFF";
  for (int round = 0; round < 3000; ++round) {
    std::string text(rng() % 200, '\0');
    for (char& c : text) {
      // About two bytes in three come from kHot; the rest may be any byte, NUL included.
      c = rng() % 3 ? kHot[rng() % kHot.size()] : static_cast<char>(rng());
    }
    SCOPED_TRACE(Quote(text));
    LoadAnything(text);
  }
}

}  // namespace
}  // namespace zeq::ini
