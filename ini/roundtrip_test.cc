// Round trip of the written form: a document built through the operations,
// written and loaded back, has the same sections, names and values, for
// every name and value the form can express. The predicates below say
// exactly which those are, and a second property checks that they are exact:
// whatever they reject does not come back unchanged.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/line_rules.h"
#include "core/log.h"
#include "core/text.h"
#include "ini/ini.h"

namespace zeq::ini {
namespace {

bool Has(std::string_view text, std::string_view chars) {
  return text.find_first_of(chars) != std::string_view::npos;
}

bool Trimmed(std::string_view text) { return TrimSpace(text) == text; }

// A header line "[name]" reads back whole unless a line feed splits it.
bool SectionNameExpressible(std::string_view name) {
  return !name.empty() && !Has(name, "\n");
}

// Names are trimmed on load, whichever way they are quoted. Between
// backquotes any name without a backquote reads back; between three double
// quotes any without three in a row; bare, only a name without "=" or ":"
// that does not start like a comment, a header or a quoted name.
bool KeyNameExpressible(std::string_view name) {
  if (Has(name, "\n") || !Trimmed(name)) return false;
  if (!Has(name, "`") || name.find(kTripleQuote) == std::string_view::npos) return true;
  return !Has(name, "=:") && !Has(name.substr(0, 1), "#;[\"`");
}

// A single-line value always reads back in one of the forms. A value over
// several lines is quoted with three double quotes or a backquote, and that
// quote must not appear on any line but its last.
bool ValueExpressible(std::string_view v) {
  size_t last_feed = v.rfind('\n');
  if (last_feed == std::string_view::npos) return true;
  std::string_view before = v.substr(0, last_feed);
  return before.find(kTripleQuote) == std::string_view::npos || !Has(before, "`");
}

// Short texts built mostly from the characters the form treats specially.
class TextGenerator {
 public:
  explicit TextGenerator(uint32_t seed) : rng_(seed) {}

  std::string Next() {
    static const std::vector<std::string> kPieces = {
        "\"", "'", "`", std::string(kTripleQuote), "#", ";", "=", ":", "\n", " ", "\t", "\\", "[", "]",
        "\r", "\xC2\xA0", "a", "b", "x", "1", "ab", "\\\n"};
    std::string text;
    for (size_t n = rng_() % 7; n > 0; --n) text += kPieces[rng_() % kPieces.size()];
    return text;
  }

  std::string NextMatching(bool (*want)(std::string_view)) {
    for (;;) {
      std::string text = Next();
      if (want(text)) return text;
    }
  }

  uint32_t Below(uint32_t n) { return rng_() % n; }

 private:
  std::mt19937 rng_;
};

struct Expected {
  std::string section;
  std::vector<std::pair<std::string, std::string>> keys;
};

std::vector<Expected> Contents(const Document& doc) {
  std::vector<Expected> out;
  for (const auto& section : doc.Sections()) {
    Expected e{section->Name(), {}};
    for (const Key& key : section->Keys()) e.keys.emplace_back(key.name, key.value);
    out.push_back(std::move(e));
  }
  return out;
}

std::string Show(const std::vector<Expected>& contents) {
  std::string out;
  for (const Expected& e : contents) {
    out += "[" + Quote(e.section) + "]\n";
    for (const auto& [name, value] : e.keys) out += Quote(name) + "=" + Quote(value) + "\n";
  }
  return out;
}

// Contents after a write and a load, or the load's error.
std::string RoundTrip(const Document& doc) {
  Result<Document> back = LoadText(Write(doc));
  return back ? Show(Contents(*back)) : "error: " + back.error().Text();
}

TEST(IniRoundTrip, ExpressibleDocumentsComeBackTheSame) {
  TextGenerator gen(7);
  for (int round = 0; round < 3000; ++round) {
    Document doc;
    for (uint32_t s = 1 + gen.Below(4); s > 0; --s) {
      Section& section =
          gen.Below(4) == 0 ? doc.GetSection("") : doc.GetSection(gen.NextMatching(SectionNameExpressible));
      if (gen.Below(2)) section.comment = gen.Next();
      for (uint32_t k = gen.Below(5); k > 0; --k) {
        Key& key = section.GetKey(gen.NextMatching(KeyNameExpressible));
        key.value = gen.NextMatching(ValueExpressible);
        if (gen.Below(2)) key.comment = gen.Next();
      }
    }
    std::string written = Write(doc);
    SCOPED_TRACE(Quote(written));
    ASSERT_EQ(RoundTrip(doc), Show(Contents(doc)));
  }
}

// The loader drops one byte-order mark at the start of a file, so a first
// key whose name begins with one must be written so that it keeps it.
TEST(IniRoundTrip, KeyNamesStartingWithAByteOrderMarkComeBack) {
  for (std::string_view bom : {"\xEF\xBB\xBF", "\xFE\xFF", "\xFF\xFE"}) {
    for (std::string_view tail : {"a", "", "`b", "c=d", "`x\"\"\"y"}) {
      Document doc;
      doc.GetSection("").GetKey(std::string(bom) + std::string(tail)).value = "1";
      SCOPED_TRACE(Quote(Write(doc)));
      EXPECT_EQ(RoundTrip(doc), Show(Contents(doc)));
    }
  }
  Result<Document> loaded = LoadText("\xEF\xBB\xBF\xEF\xBB\xBF" "a=1\n");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(RoundTrip(*loaded), Show(Contents(*loaded)));
  EXPECT_NE(Contents(*loaded)[0].keys.at(0).first, "a");
}

// Every name the loader reads is written so that it reads back: the empty
// name, names that would start a comment or a header, bare names holding
// quotes, names ending in a double quote.
TEST(IniRoundTrip, LoadedKeyNamesComeBack) {
  for (std::string_view text : {
           "\"\" = 1\n", "` ` = 1\nk = 2\n", "[s]\n\"\"\"=1\n",
           "`#x` = 1\n", "`;x` = 1\n", "[s]\n`[x` = 1\n",
           "a`b\"k\" 1 = 2\n", "x`a\"\"\"b = 1\n", "\"\"\"a`\" \"\"\" = 1\n",
           "\"\"\"\"a`\"\"\" = 1\n", "a\"b = 1\n"}) {
    Result<Document> loaded = LoadText(text);
    ASSERT_TRUE(loaded.has_value()) << Quote(text);
    SCOPED_TRACE(Quote(Write(*loaded)));
    EXPECT_EQ(RoundTrip(*loaded), Show(Contents(*loaded)));
  }
}

// Every value the loader reads is written so that it reads back.
TEST(IniRoundTrip, LoadedValuesComeBack) {
  for (std::string_view text : {
           "k = \"x \\\n", "k = `\"\"\"x`\n", "k = `x\\`\n", "k = `'x'`\n", "k = `\"x\"`\n",
           "k = `x\"\"\"\ny`\n", "k = \"\"\"a`\nb\"\"\"\n", "k = ` \" `\n"}) {
    Result<Document> loaded = LoadText(text);
    ASSERT_TRUE(loaded.has_value()) << Quote(text);
    SCOPED_TRACE(Quote(Write(*loaded)));
    EXPECT_EQ(RoundTrip(*loaded), Show(Contents(*loaded)));
  }
}

// Each rejected name or value, set between two plain keys, fails to come
// back (or breaks its neighbours); each accepted one comes back.
TEST(IniRoundTrip, PredicatesAreExact) {
  TextGenerator gen(11);
  int rejected = 0, accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string section_name = gen.Below(3) ? gen.Next() : "";
    std::string name = gen.Below(2) ? gen.Next() : "k";
    std::string value = gen.Next();
    bool expressible = (section_name.empty() || SectionNameExpressible(section_name)) &&
                       KeyNameExpressible(name) && ValueExpressible(value);
    Document doc;
    Section& section = doc.GetSection(section_name);
    section.GetKey("before").value = "1";
    section.GetKey(name).value = value;
    section.GetKey("after").value = "2";
    doc.GetSection("next").GetKey("z").value = "3";
    SCOPED_TRACE(Quote(Write(doc)));
    EXPECT_EQ(RoundTrip(doc) == Show(Contents(doc)), expressible)
        << "section " << Quote(section_name) << " name " << Quote(name) << " value " << Quote(value);
    (expressible ? accepted : rejected)++;
  }
  EXPECT_GT(accepted, 2000);
  EXPECT_GT(rejected, 2000);
}

}  // namespace
}  // namespace zeq::ini
