// The SFTP Port edit, on a configuration read as the program reads it:
// - every line but the Port line comes back byte for byte in the form the
//   line-map merge writes it (so a line already in that form is kept as it
//   stands), in its order;
// - the first line whose keyword is Port becomes "Port N"; when there is
//   none, exactly one "Port N" goes directly before the first Match line (at
//   the end without one), and no other line has the keyword Port;
// - a second edit with the same port gives the same text.
// The keyword here is the daemon's, modelled on its own from what the daemon
// does with such lines (sshd_port_test.cc asks the daemon itself).
//
// Input: the first two bytes pick the port (never 0: the program leaves the
// file alone then); the rest is the configuration.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/scratch_file.h"
#include "utils/fileutils.h"
#include "zeq_cfg/zeq_sftp_cfg/sshd_port.h"

namespace {

[[noreturn]] void Die(const std::string& what, const std::string& text) {
  std::fprintf(stderr, "%s; edited text:\n%s\n", what.c_str(), text.c_str());
  std::abort();
}

// The lines of text without their line feeds; a last line without one
// counts, an empty text has none.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t feed = text.find('\n');
    lines.push_back(text.substr(0, feed));
    text.remove_prefix(feed == std::string_view::npos ? text.size() : feed + 1);
  }
  return lines;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The daemon's keyword of a line: its first word, or its second when the
// first is empty. A word ends at a blank, a tab, a carriage return or "=";
// after it blanks and one "=" are skipped (no second one when it ended at
// "="). A double quote is dropped and the word runs on to the next one,
// where it ends; after it only blanks are skipped. An unclosed quote makes
// the daemon skip the line.
std::optional<std::string> DaemonKeyword(std::string_view line) {
  size_t i = 0;
  for (int word = 0; word < 2; ++word) {
    std::string text;
    while (i < line.size() && !IsBlank(line[i]) && line[i] != '"' && line[i] != '=') {
      text += line[i++];
    }
    if (i < line.size() && line[i] == '"') {
      size_t close = line.find('"', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      text.append(line.substr(i + 1, close - i - 1));
      i = close + 1;
      while (i < line.size() && IsBlank(line[i])) ++i;
    } else if (i < line.size()) {
      bool equals = line[i++] == '=';
      while (i < line.size() && IsBlank(line[i])) ++i;
      if (!equals && i < line.size() && line[i] == '=') {
        ++i;
        while (i < line.size() && IsBlank(line[i])) ++i;
      }
    }
    if (!text.empty()) return text;
  }
  return std::string();
}

bool KeywordIs(std::string_view line, std::string_view keyword) {
  std::optional<std::string> word = DaemonKeyword(line);
  if (!word || word->size() != keyword.size()) return false;
  for (size_t i = 0; i < word->size(); ++i) {
    if (std::tolower(static_cast<unsigned char>((*word)[i])) != std::tolower(keyword[i])) {
      return false;
    }
  }
  return true;
}

size_t FirstWith(const std::vector<std::string_view>& lines, std::string_view keyword) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (KeywordIs(lines[i], keyword)) return i;
  }
  return lines.size();
}

// The configuration's text edited as the program edits it.
std::string Edit(std::string_view text, uint16_t port) {
  const std::string& path = zeq::fuzz::ScratchFile("sftp_port");
  zeq::fuzz::WriteScratch(path, text);
  zeq::Result<zeq::ParsedConfig> parsed = zeq::ParsConfig(path);
  if (!parsed) Die("cannot parse: " + parsed.error().Text(), std::string(text));
  return zeq::sftp::WithPort(parsed->lines, port);
}

// The text as the line-map merge writes it back, unchanged otherwise.
std::string WrittenForm(std::string_view text) {
  const std::string& path = zeq::fuzz::ScratchFile("sftp_port");
  zeq::fuzz::WriteScratch(path, text);
  zeq::Result<zeq::ParsedConfig> parsed = zeq::ParsConfig(path);
  if (!parsed) Die("cannot parse: " + parsed.error().Text(), std::string(text));
  std::string out;
  for (const zeq::ConfigLine& line : parsed->lines) zeq::AppendConfigLine(out, line);
  return out;
}

void CheckLines(const std::vector<std::string_view>& was, const std::vector<std::string_view>& now,
                uint16_t port, const std::string& edited) {
  const std::string port_line = "Port " + std::to_string(port);
  size_t at = FirstWith(was, "Port");
  bool replaced = at < was.size();
  if (!replaced) at = FirstWith(was, "Match");
  if (now.size() != was.size() + (replaced ? 0 : 1)) Die("line count", edited);
  if (now[at] != port_line) Die("no \"" + port_line + "\" at line " + std::to_string(at), edited);
  for (size_t i = 0; i < was.size(); ++i) {
    if (replaced && i == at) continue;
    size_t j = !replaced && i >= at ? i + 1 : i;
    if (now[j] != was[i]) Die("line " + std::to_string(i) + " not kept", edited);
  }
  if (!replaced && FirstWith(now, "Port") != at) Die("a second Port line", edited);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  uint16_t port = static_cast<uint16_t>(data[0] | data[1] << 8);
  if (port == 0) port = 22;
  std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);

  std::string written = WrittenForm(text);
  std::string edited = Edit(text, port);
  if (!edited.ends_with('\n')) Die("no closing line feed", edited);
  CheckLines(Lines(written), Lines(edited), port, edited);
  if (Edit(edited, port) != edited) Die("a second edit changes the text", edited);
  return 0;
}
