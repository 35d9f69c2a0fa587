#include "zeq_cfg/zeq_rsync_cfg/value_check.h"

#include <string>

#include "core/text.h"
#include "settings/decode.h"

namespace zeq::rsync {
namespace {

// What the INI form writes between quotes (a line feed is refused before).
constexpr std::string_view kQuotedForChars = "#;`";
constexpr std::string_view kQuoteChars = "\"'";
constexpr std::string_view kTripleQuote = "\"\"\"";

// One pair of matching quotes around a text that holds no other such quote:
// the INI loader strips them.
bool WrappedInQuotes(std::string_view v) {
  if (v.size() < 2 || kQuoteChars.find(v.front()) == std::string_view::npos) return false;
  if (v.back() != v.front()) return false;
  return v.substr(1, v.size() - 2).find(v.front()) == std::string_view::npos;
}

Status Refuse(std::string_view field, std::string_view why) {
  return Fail(std::string(field) + " must not " + std::string(why));
}

}  // namespace

Status RequireDaemonValue(std::string_view field, std::string_view value) {
  if (Status st = settings::RequireOneWholeLine(field, value); !st) return st;
  if (value.find_first_of(kQuotedForChars) != std::string_view::npos) {
    return Refuse(field, "hold \"#\", \";\" or a backquote");
  }
  if (SpaceAtFront(value) != 0 || SpaceAtBack(value) != 0) {
    return Refuse(field, "start or end with white space");
  }
  // Three double quotes open a quoted value when the INI form loads it.
  if (WrappedInQuotes(value) || value.starts_with(kTripleQuote)) {
    return Refuse(field, "be wrapped in quotes");
  }
  return {};
}

}  // namespace zeq::rsync
