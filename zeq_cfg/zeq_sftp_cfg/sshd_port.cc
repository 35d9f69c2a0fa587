/*
 * Finds the keyword of each configuration line and writes the whole configuration back as text
 * with the given port in place. WithPort looks for a Port line and, failing that, a Match line;
 * both searches reach SshdKeyword, which joins a line's key and value again and splits the result
 * with NextWord. No file is touched here: the caller passes parsed lines and stores the returned
 * text.
 */
#include "zeq_cfg/zeq_sftp_cfg/sshd_port.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace zeq::sftp {
namespace {

constexpr std::string_view kPortKeyword = "Port";
constexpr std::string_view kMatchKeyword = "Match";
constexpr std::string_view kBlanks = " \t\r";
constexpr std::string_view kWordEnd = " \t\r=\"";

std::string_view SkipBlanks(std::string_view text) {
  size_t n = text.find_first_not_of(kBlanks);
  return n == std::string_view::npos ? std::string_view() : text.substr(n);
}

struct Word {
  std::string text;
  // A view into the text given to NextWord, which must therefore outlive the Word.
  std::string_view rest;
};

// The next word of text as the daemon splits it, or nothing at an unclosed
// quote.
std::optional<Word> NextWord(std::string_view text) {
  size_t end = text.find_first_of(kWordEnd);
  if (end == std::string_view::npos) return Word{std::string(text), {}};
  Word word{std::string(text.substr(0, end)), {}};
  if (text[end] == '"') {
    size_t close = text.find('"', end + 1);
    if (close == std::string_view::npos) return std::nullopt;
    word.text += text.substr(end + 1, close - end - 1);
    word.rest = SkipBlanks(text.substr(close + 1));
    return word;
  }
  word.rest = SkipBlanks(text.substr(end + 1));
  // "Port = 22" ends its word at the blank and leaves "= 22", so the "=" is skipped here;
  // "Port=22" has already used up its one "=".
  if (text[end] != '=' && word.rest.starts_with('=')) word.rest = SkipBlanks(word.rest.substr(1));
  return word;
}

bool SameLetters(std::string_view a, std::string_view b) {
  // The cast matters: std::tolower is undefined for the negative values a plain char can hold.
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

std::string SshdKeyword(const ConfigLine& line) {
  if (line.kind != ConfigLine::Kind::kEntry) return {};
  std::string text(line.key);
  text += ' ';
  text += line.value;
  std::optional<Word> word = NextWord(text);
  // "=Port 22" gives an empty first word and leaves "Port 22"; an indented line does the same.
  if (word && word->text.empty()) word = NextWord(word->rest);
  return word ? std::move(word->text) : std::string();
}

std::string WithPort(const std::vector<ConfigLine>& lines, uint16_t port) {
  const ConfigLine port_line{ConfigLine::Kind::kEntry, std::string(kPortKeyword),
                             std::to_string(port)};
  size_t at = FirstWith(lines, kPortKeyword);
  bool replace = at < lines.size();
  // From here at is the place to insert, not the line to replace: A, Match, B with port 2222
  // becomes A, Port 2222, Match, B. Without a Match line at equals lines.size(), so the append
  // after the loop writes the port, as it does for an empty list.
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
