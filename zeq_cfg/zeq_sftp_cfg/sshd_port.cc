#include "zeq_cfg/zeq_sftp_cfg/sshd_port.h"

#include <algorithm>
#include <cctype>

namespace zeq::sftp {
namespace {

constexpr std::string_view kPortKeyword = "Port";
constexpr std::string_view kMatchKeyword = "Match";
// What ends the keyword besides the blank, which the line-map reader has
// already split at.
constexpr std::string_view kKeywordEnd = "\t=";

bool SameLetters(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return std::tolower(static_cast<unsigned char>(c)); };
  return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

bool IsKeyword(const ConfigLine& line, std::string_view keyword) {
  return SameLetters(SshdKeyword(line), keyword);
}

// The index of the first line with keyword, or lines.size().
size_t FirstWith(const std::vector<ConfigLine>& lines, std::string_view keyword) {
  auto it = std::ranges::find_if(lines, [&](const ConfigLine& l) { return IsKeyword(l, keyword); });
  return static_cast<size_t>(it - lines.begin());
}

}  // namespace

std::string_view SshdKeyword(const ConfigLine& line) {
  if (line.kind != ConfigLine::Kind::kEntry) return {};
  return line.key.substr(0, line.key.find_first_of(kKeywordEnd));
}

std::string WithPort(const std::vector<ConfigLine>& lines, uint16_t port) {
  const std::string number = std::to_string(port);
  const ConfigLine port_line{ConfigLine::Kind::kEntry, kPortKeyword, number};
  size_t at = FirstWith(lines, kPortKeyword);
  bool replace = at < lines.size();
  if (!replace) at = FirstWith(lines, kMatchKeyword);
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i == at) AppendConfigLine(out, port_line);
    if (i != at || !replace) AppendConfigLine(out, lines[i]);
  }
  if (at == lines.size()) AppendConfigLine(out, port_line);
  return out;
}

}  // namespace zeq::sftp
