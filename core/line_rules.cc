/*
 * Tests a text for what would spoil its single line and turns a hit into an error of class
 * kSettings that names the field. The line-break rule runs first, so "a\nb\" is refused for its
 * line feed, not its backslash.
 */
#include "core/line_rules.h"

#include <string>

#include "core/text.h"

namespace zeq {
namespace {

Status Refuse(std::string_view field, std::string_view why) {
  return Fail(ErrorClass::kSettings, std::string(field) + " must not " + std::string(why));
}

}  // namespace

bool HoldsLineBreak(std::string_view text) {
  // The explicit length 3 keeps the NUL in the set; a plain literal would end before it.
  return text.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos;
}

bool EndsInBackslash(std::string_view text) { return TrimRightSpace(text).ends_with('\\'); }

bool WrappedInQuotes(std::string_view text) {
  // Without the size check a lone quote would match itself as both ends.
  if (text.size() < 2 || (text.front() != '"' && text.front() != '\'')) return false;
  if (text.back() != text.front()) return false;
  return text.substr(1, text.size() - 2).find(text.front()) == std::string_view::npos;
}

Status RequireOneLine(std::string_view field, std::string_view value) {
  if (!HoldsLineBreak(value)) return {};
  return Refuse(field, "hold a line feed, carriage return or NUL");
}

Status RequireOneWholeLine(std::string_view field, std::string_view value) {
  if (Status st = RequireOneLine(field, value); !st) return st;
  if (!EndsInBackslash(value)) return {};
  return Refuse(field, "end in a backslash");
}

}  // namespace zeq
