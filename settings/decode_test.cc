/*
 * Checks the settings decoder through one record with a field of each type that a target can hold.
 * Decode ties the record's members to their keys, and the tests compare the stored values or the
 * error text. The inputs sit at the edges: the largest value of each width and values beyond it,
 * null, absent and repeated keys, and text that is not valid JSON.
 */
#include "settings/decode.h"

#include <gtest/gtest.h>

namespace zeq::settings {
namespace {

struct Record {
  uint8_t small = 0;
  uint16_t port = 0;
  uint64_t big = 0;
  bool flag = false;
  std::string name;
  std::vector<std::string> list;
};

Status Decode(std::string_view json, Record& r) {
  return DecodeObject(json, {{"small", &r.small},
                             {"port", &r.port},
                             {"big", &r.big},
                             {"flag", &r.flag},
                             {"name", &r.name},
                             {"list", &r.list}});
}

TEST(Decode, FillsFieldsByKeyAndIgnoresUnknownKeys) {
  Record r;
  // Each number is the largest its field can hold. The null in the list must keep its place as an
  // empty text, and the nested value under the unlisted key must be skipped.
  ASSERT_TRUE(Decode(R"({"small":255,"port":65535,"big":18446744073709551615,"flag":true,
                        "name":"a\"b","list":["x",null,"y"],"other":[1,{"z":2}]})", r));
  EXPECT_EQ(r.small, 255);
  EXPECT_EQ(r.port, 65535);
  EXPECT_EQ(r.big, 18446744073709551615ull);
  EXPECT_TRUE(r.flag);
  EXPECT_EQ(r.name, "a\"b");
  EXPECT_EQ(r.list, (std::vector<std::string>{"x", "", "y"}));
}

TEST(Decode, NullAndAbsentLeaveZeroAndLastDuplicateWins) {
  Record r;
  // The parser keeps the later of two equal keys, so the decoder sees only port 2.
  ASSERT_TRUE(Decode(R"({"small":null,"name":null,"port":1,"port":2})", r));
  EXPECT_EQ(r.small, 0);
  EXPECT_EQ(r.name, "");
  EXPECT_EQ(r.port, 2);
}

TEST(Decode, RejectsValuesThatDoNotFitTheField) {
  struct Case {
    const char* json;
    const char* error;
  };
  // The sign makes the parser store -0 as a signed number, and 1.0 and 1e2 as floating point, so
  // all three are refused although their values would fit.
  for (Case c : {
           Case{R"({"small":256})", "json: field \"small\": want an unsigned 8-bit integer"},
           Case{R"({"port":70000})", "json: field \"port\": want an unsigned 16-bit integer"},
           Case{R"({"port":-1})", "json: field \"port\": want an unsigned 16-bit integer"},
           Case{R"({"port":-0})", "json: field \"port\": want an unsigned 16-bit integer"},
           Case{R"({"port":1.0})", "json: field \"port\": want an unsigned 16-bit integer"},
           Case{R"({"port":1e2})", "json: field \"port\": want an unsigned 16-bit integer"},
           Case{R"({"port":"1"})", "json: field \"port\": want an unsigned 16-bit integer"},
           Case{R"({"big":18446744073709551616})",
                "json: field \"big\": want an unsigned 64-bit integer"},
           Case{R"({"flag":1})", "json: field \"flag\": want a boolean"},
           Case{R"({"name":5})", "json: field \"name\": want a string"},
           Case{R"({"list":"x"})", "json: field \"list\": want an array of strings"},
           Case{R"({"list":["x",1]})", "json: field \"list\": want an array of strings"},
           Case{"[]", "json: settings document is not an object"},
           Case{"\"text\"", "json: settings document is not an object"},
       }) {
    // A new record for each case, so no value carries over.
    Record r;
    Status st = Decode(c.json, r);
    ASSERT_FALSE(st) << c.json;
    EXPECT_EQ(st.error().Text(), c.error) << c.json;
  }
}

TEST(Decode, SyntaxErrorsGiveThePositionAndNeverTheText) {
  // In order: no text, an unclosed object, a second document, a raw newline in a string, a missing
  // brace and a byte that is not UTF-8.
  for (const char* json : {"", "{", "{} {}", "{\"name\":\"secret\n\"}", "{\"name\":\"secret\"",
                           "{\"name\":\"\xff\"}"}) {
    Record r;
    Status st = Decode(json, r);
    ASSERT_FALSE(st) << json;
    EXPECT_TRUE(st.error().Text().starts_with("json: syntax error at byte ")) << st.error().Text();
    EXPECT_EQ(st.error().Text().find("secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace zeq::settings
