// Tests: ini/ini_test.cc, ini/conformance_test.cc, ini/roundtrip_test.cc
//
// The one written form. Comments become lines of their own above what they
// belong to, with "# " or "; " markers; the "=" of a section's keys is
// aligned one blank after the longest written name; names and values are
// quoted only where the loader would otherwise read them differently.
#include <algorithm>
#include <cctype>

#include "core/line_rules.h"
#include "core/text.h"
#include "ini/ini.h"

namespace zeq::ini {
namespace {

constexpr std::string_view kAssign = " = ";

bool Holds(std::string_view text, std::string_view chars) {
  return text.find_first_of(chars) != std::string_view::npos;
}

bool StartsWithByteOrderMark(std::string_view text) {
  return std::ranges::any_of(kByteOrderMarks,
                             [&](std::string_view bom) { return text.starts_with(bom); });
}

}  // namespace

// A bare name ends at the first "=" or ":", and must not look like a
// comment, a header or a quoted name.
bool NameReadsBackBare(std::string_view name) {
  if (name.empty() || Holds(name, "=:")) return false;
  return !Holds(name.substr(0, 1), kCommentMarks) && !Holds(name.substr(0, 1), "[\"`");
}

// A bare value is trimmed, split at a comment mark, continued after a final
// backslash, loses a pair of matching quotes around a text without that
// quote, and must not open a quoted value.
bool ValueReadsBackBare(std::string_view value) {
  if (Holds(value, "\n`") || Holds(value, kCommentMarks)) return false;
  if (SpaceAtFront(value) != 0 || SpaceAtBack(value) != 0) return false;
  if (value.starts_with(kTripleQuote) || EndsInBackslash(value)) return false;
  return !WrappedInQuotes(value);
}

namespace {

// How a name is written: bare where it reads back so and holds no quote;
// else between backquotes where it holds none; else between three double
// quotes where it holds no three in a row, with a blank before the closing
// ones when it ends in a double quote (the loader trims it). A name that
// fits none of these is written bare, the only form left. Each form's value
// is the bytes it adds to the name.
enum NameQuoting : size_t {
  kBare = 0,
  kBackquotes = 2,
  kTripleQuotes = 6,
  kTripleQuotesPadded = 7,
};

NameQuoting NameQuotes(std::string_view name) {
  if (NameReadsBackBare(name) && !Holds(name, "\"`")) return kBare;
  if (!Holds(name, "`")) return kBackquotes;
  if (name.find(kTripleQuote) != std::string_view::npos) return kBare;
  return name.ends_with('"') ? kTripleQuotesPadded : kTripleQuotes;
}

void AppendName(std::string& out, std::string_view name, NameQuoting quotes) {
  switch (quotes) {
    case kBackquotes: out += '`'; out += name; out += '`'; break;
    case kTripleQuotes: out += kTripleQuote; out += name; out += kTripleQuote; break;
    case kTripleQuotesPadded:
      out += kTripleQuote; out += name; out += ' '; out += kTripleQuote; break;
    case kBare: out += name;
  }
}

// A quoted value runs to the last closing quote of the first line holding
// one, so the quote must not appear on any line but the last.
bool QuoteCloses(std::string_view value, std::string_view quote) {
  size_t last_feed = value.rfind('\n');
  return last_feed == std::string_view::npos ||
         value.substr(0, last_feed).find(quote) == std::string_view::npos;
}

// The quote a value is written between: none where it reads back bare;
// double quotes where only blanks at an end stand in the way and it holds
// none; three double quotes where it holds a line feed or a backquote; else
// a backquote. A value whose earlier lines hold both a backquote and three
// double quotes fits no form; it gets three double quotes.
std::string_view ValueQuote(std::string_view value) {
  if (ValueReadsBackBare(value)) return {};
  if (!Holds(value, "\n`#;\"")) return "\"";
  if (!Holds(value, "\n`")) return "`";
  if (QuoteCloses(value, kTripleQuote) || !QuoteCloses(value, "`")) return kTripleQuote;
  return "`";
}

void AppendValue(std::string& out, std::string_view value) {
  std::string_view quote = ValueQuote(value);
  out += quote;
  out += value;
  out += quote;
}

// One comment line per line of the text, marked "# " or "; ". Key comments
// trim the lines that carry no marker; section comments keep them as they are.
void AppendComment(std::string& out, std::string_view comment, bool trim_unmarked) {
  if (comment.empty()) return;
  for (;;) {
    size_t feed = comment.find('\n');
    std::string_view line = comment.substr(0, feed);
    if (!line.empty() && (line[0] == '#' || line[0] == ';')) {
      out += line[0];
      out += ' ';
      out += TrimSpace(line.substr(1));
    } else {
      out += "; ";
      out += trim_unmarked ? TrimSpace(line) : line;
    }
    out += '\n';
    if (feed == std::string_view::npos) return;
    comment.remove_prefix(feed + 1);
  }
}

bool IsDefaultName(std::string_view name) {
  if (name.size() != kDefaultSection.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(name[i])) != kDefaultSection[i]) return false;
  }
  return true;
}

// The width the names of a section are padded to, so that their "=" align.
size_t NameWidth(const Section& section) {
  size_t width = 0;
  for (const Key& key : section.Keys()) {
    width = std::max(width, key.name.size() + NameQuotes(key.name));
  }
  return width;
}

void AppendKeys(std::string& out, const Section& section, size_t width) {
  for (const Key& key : section.Keys()) {
    AppendComment(out, key.comment, true);
    NameQuoting quotes = NameQuotes(key.name);
    AppendName(out, key.name, quotes);
    out.append(width - key.name.size() - quotes, ' ');
    out += kAssign;
    AppendValue(out, key.value);
    out += '\n';
  }
}

}  // namespace

std::string Write(const Document& doc) {
  const auto& sections = doc.Sections();
  std::string out;
  for (size_t i = 0; i < sections.size(); ++i) {
    const Section& section = *sections[i];
    AppendComment(out, section.comment, false);
    if (i == 0 && IsDefaultName(section.Name())) {
      if (section.Keys().empty()) continue;
    } else {
      out += '[';
      out += section.Name();
      out += "]\n";
    }
    AppendKeys(out, section, NameWidth(section));
    if (i + 1 < sections.size()) out += '\n';
  }
  // The loader drops one byte-order mark at the start of the text: a text
  // that starts with one (a first key's name) gets one more to drop.
  if (StartsWithByteOrderMark(out)) out.insert(0, kByteOrderMarks[0]);
  return out;
}

}  // namespace zeq::ini
