/*
 * Checks a text for line breaks first, then for a trailing backslash; the returned message is a
 * literal that outlives the text.
 */
#include "zeq_cfg/zeq_samba_cfg/value_check.h"

#include "settings/decode.h"

namespace zeq::samba {

std::optional<std::string_view> LineHazard(std::string_view text) {
  if (settings::HoldsLineBreak(text)) {
    return "must not hold a line feed, carriage return or NUL";
  }
  if (settings::EndsInBackslash(text)) return "must not end in a backslash";
  return std::nullopt;
}

}  // namespace zeq::samba
