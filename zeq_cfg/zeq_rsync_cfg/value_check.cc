/*
 * Puts one settings text through a fixed series of checks and returns at the first that fails, so
 * a value that breaks several rules is reported for the earliest one only.
 */
#include "zeq_cfg/zeq_rsync_cfg/value_check.h"

#include <string>

#include "core/line_rules.h"
#include "core/text.h"

namespace zeq::rsync {
namespace {

Status Refuse(std::string_view field, std::string_view why) {
  return Fail(ErrorClass::kSettings, std::string(field) + " must not " + std::string(why));
}

}  // namespace

Status RequireDaemonValue(std::string_view field, std::string_view value) {
  // Runs before the white space check, so a value such as "nobody\" followed by a blank and a tab
  // is refused for its backslash.
  if (Status st = RequireOneWholeLine(field, value); !st) return st;
  if (value.find_first_of(kCommentMarks) != std::string_view::npos ||
      value.find('`') != std::string_view::npos) {
    return Refuse(field, "hold \"#\", \";\" or a backquote");
  }
  if (SpaceAtFront(value) != 0 || SpaceAtBack(value) != 0) {
    return Refuse(field, "start or end with white space");
  }
  if (WrappedInQuotes(value) || value.starts_with(kTripleQuote)) {
    return Refuse(field, "be wrapped in quotes");
  }
  return {};
}

}  // namespace zeq::rsync
