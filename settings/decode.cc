#include "settings/decode.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "core/file.h"
#include "core/text.h"
#include "settings/supplied.h"

namespace zeq::settings {
namespace {

using Json = nlohmann::json;

Error FieldError(std::string_view key, std::string_view want) {
  std::string text = "json: field \"";
  text += key;
  text += "\": want ";
  text += want;
  return Error(std::move(text));
}

// Only integers written without sign, fraction or exponent decode into an
// unsigned field; the parser keeps those as unsigned numbers.
template <class T>
Status DecodeUnsigned(const Json& v, std::string_view key, T* out) {
  // The number of value bits, 8 for uint8_t, which also goes into the message.
  constexpr int kBits = std::numeric_limits<T>::digits;
  std::string want = "an unsigned " + std::to_string(kBits) + "-bit integer";
  // An integer above 18446744073709551615 is parsed as floating point, so it is refused here even
  // for a 64-bit field.
  if (!v.is_number_unsigned()) return Fail(FieldError(key, want));
  uint64_t n = v.get<uint64_t>();
  // Compared at full width before the cast, which would silently turn 256 into 0 for a uint8_t.
  if (n > std::numeric_limits<T>::max()) return Fail(FieldError(key, want));
  *out = static_cast<T>(n);
  return {};
}

Status DecodeValue(const Json& v, std::string_view key, uint8_t* out) {
  return DecodeUnsigned(v, key, out);
}
Status DecodeValue(const Json& v, std::string_view key, uint16_t* out) {
  return DecodeUnsigned(v, key, out);
}
Status DecodeValue(const Json& v, std::string_view key, uint64_t* out) {
  return DecodeUnsigned(v, key, out);
}

Status DecodeValue(const Json& v, std::string_view key, bool* out) {
  if (!v.is_boolean()) return Fail(FieldError(key, "a boolean"));
  *out = v.get<bool>();
  return {};
}

Status DecodeValue(const Json& v, std::string_view key, std::string* out) {
  if (!v.is_string()) return Fail(FieldError(key, "a string"));
  *out = v.get_ref<const std::string&>();
  return {};
}

Status DecodeValue(const Json& v, std::string_view key, std::vector<std::string>* out) {
  if (!v.is_array()) return Fail(FieldError(key, "an array of strings"));
  // Built apart from the target, so a bad element leaves the old list whole, and a good list
  // replaces it instead of adding to it.
  std::vector<std::string> list;
  list.reserve(v.size());
  for (const Json& item : v) {
    if (item.is_null()) {
      list.emplace_back();  // a null element decodes as the empty text
    } else if (item.is_string()) {
      list.push_back(item.get_ref<const std::string&>());
    } else {
      return Fail(FieldError(key, "an array of strings"));
    }
  }
  *out = std::move(list);
  return {};
}

Result<Json> Parse(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::parse_error& e) {
    // The library's own message quotes the text it read, which may be a
    // secret: report the position only.
    return Fail("json: syntax error at byte " + std::to_string(e.byte));
  } catch (const std::exception&) {
    return Fail("json: syntax error");
  }
}

Status Decode(std::string_view text, std::span<const Field> fields) {
  auto doc = Parse(text);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail("json: settings document is not an object");
  for (const Field& field : fields) {
    auto it = doc->find(field.key);
    if (it == doc->end() || it->is_null()) continue;
    Status st = std::visit([&](auto* out) { return DecodeValue(*it, field.key, out); },
                           field.target);
    if (!st) return st;
  }
  return {};
}

}  // namespace

// Whatever fails here is the document's fault.
Status DecodeObject(std::string_view text, std::span<const Field> fields) {
  Status st = Decode(text, fields);
  if (!st) return Fail(Error::Classed(ErrorClass::kSettings, st.error()));
  return {};
}

Status Load(std::string_view path, std::span<const Field> fields) {
  if (const std::string* supplied = Supplied(path)) return DecodeObject(*supplied, fields);
  auto text = ReadFile(path);
  if (!text) return Fail(text.error());
  return DecodeObject(*text, fields);
}

}  // namespace zeq::settings
