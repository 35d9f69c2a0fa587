// Tests: settings/decode_test.cc
//
// Strict decoding of a settings document into a record. A record lists its
// fields as (JSON key, pointer to member) pairs, in one function per record
// (FtpConfFields and the like) that its loader and the schema check
// (testing/decoder_fields.cc) both use. Every listed value must have the
// field's JSON type and fit its width, whether the program uses it or not.
// Keys that are not listed are ignored; an absent key or a JSON null leaves
// the field as it was (zero or empty). Messages name the field but never
// repeat a text value: documents carry passwords.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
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
Status DecodeObject(std::string_view text, std::span<const Field> fields);
inline Status DecodeObject(std::string_view text, std::initializer_list<Field> fields) {
  return DecodeObject(text, std::span<const Field>(fields.begin(), fields.size()));
}

// Reads the document at path (or the one supplied for it, supplied.h) and
// decodes it: ReadFile's error, or the decoder's.
Status Load(std::string_view path, std::span<const Field> fields);
inline Status Load(std::string_view path, std::initializer_list<Field> fields) {
  return Load(path, std::span<const Field>(fields.begin(), fields.size()));
}

}  // namespace zeq::settings
