/*
 * Checks that a settings decoder refuses values of the wrong JSON type with the exact error text.
 * ExpectFor maps a field's kind to the words the error must end in and to the wrong values to try;
 * ExpectWrongTypesRefused feeds them to the caller's decode one at a time, each in a one-key
 * document.
 */
#include "testing/settings_keys.h"

#include <gtest/gtest.h>

#include <vector>

namespace zeq::testing {
namespace {

// One value of each JSON type, and of the number forms an unsigned field
// refuses.
constexpr std::string_view kText = R"("1")";
constexpr std::string_view kNumber = "1";
constexpr std::string_view kBoolean = "true";
constexpr std::string_view kObject = R"({"a":1})";
constexpr std::string_view kNumbers = "[1]";
constexpr std::string_view kFraction = "1.5";
constexpr std::string_view kNegative = "-1";

struct Expect {
  std::string_view want;
  // Order matters: WrongValues::kOne keeps the first entry only.
  std::vector<std::string_view> wrong;
};

Expect ExpectFor(JsonKind kind) {
  const std::vector<std::string_view> not_a_number = {kText, kBoolean, kObject, kNumbers,
                                                      kFraction, kNegative};
  switch (kind) {
    case JsonKind::kUnsigned8: return {"an unsigned 8-bit integer", not_a_number};
    case JsonKind::kUnsigned16: return {"an unsigned 16-bit integer", not_a_number};
    case JsonKind::kUnsigned64: return {"an unsigned 64-bit integer", not_a_number};
    case JsonKind::kBoolean: return {"a boolean", {kNumber, kText, kObject, kNumbers}};
    case JsonKind::kText: return {"a string", {kNumber, kBoolean, kObject, kNumbers}};
    case JsonKind::kTexts:
      return {"an array of strings", {kText, kNumber, kBoolean, kObject, kNumbers}};
  }
  // A kind outside the cases yields an empty wrong list, which the assertion in
  // ExpectWrongTypesRefused stops.
  return {};
}

}  // namespace

void ExpectWrongTypesRefused(std::span<const DocumentedKey> keys, const DecodeError& decode,
                             WrongValues values) {
  // An empty list would pass without checking anything.
  ASSERT_FALSE(keys.empty());
  for (const DocumentedKey& key : keys) {
    Expect expect = ExpectFor(key.kind);
    ASSERT_FALSE(expect.wrong.empty());
    if (values == WrongValues::kOne) expect.wrong.resize(1);
    // Key ftp_port of kind kUnsigned16 gives: json: field "ftp_port": want an unsigned 16-bit
    // integer
    std::string want = "json: field \"" + std::string(key.key) + "\": want " +
                       std::string(expect.want);
    for (std::string_view value : expect.wrong) {
      std::string json = "{\"" + std::string(key.key) + "\":" + std::string(value) + "}";
      SCOPED_TRACE(json);
      std::optional<std::string> error = decode(json);
      if (!error) {
        ADD_FAILURE() << "decoded: is the key spelt so in the decoder's table?";
        // There is no error text to compare, so the next value is tried.
        continue;
      }
      EXPECT_EQ(*error, want);
    }
  }
}

}  // namespace zeq::testing
