// Unified diffs: for any two texts (the input split at its first NUL), the
// diff applied strictly, hunk by hunk, to the old text gives exactly the new
// one: every context and removed line is where the hunk header says, the
// header's counts match its lines, and hunks never overlap. Equal texts
// have no diff.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "staging/udiff.h"

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    end = end == std::string_view::npos ? text.size() : end + 1;
    lines.emplace_back(text.substr(0, end));
    text.remove_prefix(end);
  }
  return lines;
}

// "-a,b" or "+a" after the sign: start and count.
void Range(std::string_view field, size_t& start, size_t& count) {
  size_t comma = field.find(',');
  start = std::stoul(std::string(field.substr(1, comma == std::string_view::npos ? field.npos : comma - 1)));
  count = comma == std::string_view::npos ? 1 : std::stoul(std::string(field.substr(comma + 1)));
}

std::string Apply(std::string_view old_text, std::string_view diff) {
  std::vector<std::string> old = Lines(old_text), d = Lines(diff);
  if (d.size() < 3 || d[0] != "--- a/f\n" || d[1] != "+++ b/f\n") Die("bad headers");
  std::string out;
  size_t at = 0;  // old lines consumed
  size_t i = 2;
  while (i < d.size()) {
    const std::string& h = d[i++];
    if (!h.starts_with("@@ -") || !h.ends_with(" @@\n")) Die("bad hunk header: " + h);
    size_t space = h.find(' ', 4);
    size_t a_start, a_count, b_start, b_count;
    Range(std::string_view(h).substr(3, space - 3), a_start, a_count);
    Range(std::string_view(h).substr(space + 1, h.size() - 4 - space - 1), b_start, b_count);
    size_t first = a_count == 0 ? a_start : a_start - 1;
    if (first < at || first > old.size()) Die("hunk out of place: " + h);
    for (; at < first; ++at) out += old[at];
    size_t seen_a = 0, seen_b = 0;
    while (i < d.size() && !d[i].starts_with("@@")) {
      std::string line = d[i++];
      char op = line[0];
      std::string body = line.substr(1);
      if (i < d.size() && d[i] == "\\ No newline at end of file\n") {
        if (!body.ends_with('\n')) Die("mark after a line without its line feed");
        body.pop_back();
        ++i;
      }
      if (op == ' ' || op == '-') {
        if (at >= old.size() || old[at] != body) Die("context or removed line differs");
        ++at, ++seen_a;
      }
      if (op == ' ' || op == '+') {
        out += body;
        ++seen_b;
      }
      if (op != ' ' && op != '-' && op != '+') Die("bad line in hunk");
    }
    if (seen_a != a_count || seen_b != b_count) Die("counts differ from the header: " + h);
  }
  for (; at < old.size(); ++at) out += old[at];
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t split = input.find('\0');
  if (split == std::string_view::npos) split = input.size() / 2;
  std::string_view old_text = input.substr(0, split);
  std::string_view new_text = input.substr(std::min(split + 1, input.size()));
  std::string diff = zeq::staging::UnifiedDiff("a/f", "b/f", old_text, new_text);
  if (old_text == new_text) {
    if (!diff.empty()) Die("a diff of equal texts");
    return 0;
  }
  if (Apply(old_text, diff) != new_text) Die("the diff does not give the new text");
  return 0;
}
