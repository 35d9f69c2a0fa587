// Tests: settings/decode_test.cc
//
// Strict decoding of a settings document into a record. A record lists its
// fields as (JSON key, pointer to member) pairs; every listed value must have
// the field's JSON type and fit its width, whether the program uses it or
// not. Keys that are not listed are ignored; an absent key or a JSON null
// leaves the field as it was (zero or empty). Messages name the field but
// never repeat a text value: documents carry passwords.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"

namespace zeq::settings {

using Target = std::variant<uint8_t*, uint16_t*, uint64_t*, bool*, std::string*,
                            std::vector<std::string>*>;

struct Field {
  std::string_view key;
  Target target;
};

// Decodes one JSON object held in text into the listed fields.
Status DecodeObject(std::string_view text, std::initializer_list<Field> fields);

// Reads the document at path and decodes it: ReadFile's error, or the
// decoder's.
Status Load(std::string_view path, std::initializer_list<Field> fields);

// A text that becomes a value on one line of a service's file must stay on
// that line: a line break would add lines of its own. Refused with
// "<field> must not hold a line feed, carriage return or NUL", naming the
// field, never the value.
Status RequireOneLine(std::string_view field, std::string_view value);
bool HoldsLineBreak(std::string_view text);

// The services join the next line to a line that ends in a backslash, white
// space after it ignored. White space is what the writers trim (core/text.h),
// so a check and the line written agree on where the line ends.
bool EndsInBackslash(std::string_view text);

// RequireOneLine, and then refused with "<field> must not end in a
// backslash" when the value would swallow the line after it.
Status RequireOneWholeLine(std::string_view field, std::string_view value);

}  // namespace zeq::settings
