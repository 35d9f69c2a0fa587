#include "zeq_cfg/zeq_samba_cfg/value_check.h"

#include <cctype>

#include "settings/decode.h"

namespace zeq::samba {

std::optional<std::string_view> LineHazard(std::string_view text) {
  if (settings::HoldsLineBreak(text)) {
    return "must not hold a line feed, carriage return or NUL";
  }
  // Samba's own test for a continued line: the last character that is not
  // white space.
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  if (!text.empty() && text.back() == '\\') return "must not end in a backslash";
  return std::nullopt;
}

}  // namespace zeq::samba
