#include "core/line_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace zeq {
namespace {

// st is a refusal exactly when refused is, and then says want.
void ExpectRefusal(const Status& st, bool refused, std::string_view want) {
  EXPECT_EQ(st.has_value(), !refused);
  if (!st) {
    EXPECT_EQ(st.error().Text(), want);
  }
}

TEST(OneLineValues, AnyLineBreakOrNulIsRefusedNamingTheField) {
  const std::pair<std::string, bool> cases[] = {
      {"plain value", false},
      {"", false},
      {"a\nb", true},
      {"a\rb", true},
      {std::string("a\0b", 3), true},
      {"end\n", true},
      {"a\tb \v\f", false},  // other control characters stay on the line
  };
  for (const auto& [text, breaks] : cases) {
    SCOPED_TRACE(::testing::PrintToString(text));
    EXPECT_EQ(HoldsLineBreak(text), breaks);
    ExpectRefusal(RequireOneLine("field", text), breaks,
                  "field must not hold a line feed, carriage return or NUL");
  }
}

// A closing backslash counts once white space after it is trimmed as the
// writers trim it, Unicode white space included.
TEST(OneLineValues, ClosingBackslashAsTheWritersTrim) {
  const std::pair<std::string, bool> cases[] = {
      {"v\\", true},
      {"v\\ \t", true},
      {"v\\\u00a0", true},       // no-break space
      {"v\\\u3000\u2003", true}, // ideographic and em space
      {"v\\x", false},
      {"\\v", false},
      {"v\\\u00a0x", false},
      {"", false},
  };
  for (const auto& [text, joins] : cases) {
    SCOPED_TRACE(::testing::PrintToString(text));
    EXPECT_EQ(EndsInBackslash(text), joins);
    ExpectRefusal(RequireOneWholeLine("field", text), joins, "field must not end in a backslash");
  }
  Status st = RequireOneWholeLine("field", "a\nb\\");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "field must not hold a line feed, carriage return or NUL");
}

TEST(OneLineValues, WrappedInQuotesOnlyWithOneMatchingPairAndNoOtherSuchQuote) {
  const std::pair<std::string_view, bool> cases[] = {
      {"\"v\"", true},
      {"'v'", true},
      {"\"\"", true},
      {"\"v'", false},
      {"\"a\"b\"", false},  // a third quote: the loaders keep all of them
      {"'a\"b'", true},     // the other kind of quote inside does not count
      {"\"", false},
      {"v", false},
      {"`v`", false},
  };
  for (const auto& [text, wrapped] : cases) {
    EXPECT_EQ(WrappedInQuotes(text), wrapped) << text;
  }
}

}  // namespace
}  // namespace zeq
