#include "core/text.h"

#include <gtest/gtest.h>

namespace zeq {
namespace {

TEST(Text, TrimRemovesAsciiAndUnicodeWhiteSpace) {
  struct Case {
    std::string_view in, out;
  };
  for (Case c : {Case{"  a b \t\r\n", "a b"}, Case{"\xc2\xa0x\xe3\x80\x80", "x"},
                 Case{"\xe2\x80\x8a y \xc2\x85", "y"}, Case{"", ""}, Case{" \n ", ""},
                 // U+00A1 and U+2010 look close to white space in UTF-8 but are not.
                 Case{"\xc2\xa1z\xe2\x80\x90", "\xc2\xa1z\xe2\x80\x90"}}) {
    EXPECT_EQ(TrimSpace(c.in), c.out) << c.in;
  }
  EXPECT_EQ(TrimLeftSpace("  a "), "a ");
  EXPECT_EQ(TrimRightSpace("  a "), "  a");
}

}  // namespace
}  // namespace zeq
