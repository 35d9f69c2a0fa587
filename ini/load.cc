// Tests: ini/ini_test.cc, ini/conformance_test.cc
//
// The loader reads the text line by line through string views, so a file is
// scanned once and only names, values and comments are copied. Comment lines
// are gathered until the next header or key line takes them. Values quoted
// with three double quotes or a backquote, and values continued with a
// closing backslash, pull further lines off the same cursor; those lines are
// taken raw (quoted values) or trimmed (continued values), never parsed as
// headers, keys or comments.
#include <cstring>
#include <optional>

#include "core/file.h"
#include "core/line_rules.h"
#include "core/log.h"
#include "core/text.h"
#include "ini/ini.h"

namespace zeq::ini {
namespace {

constexpr std::string_view kBackquote = "`";
constexpr std::string_view kDelimiters = "=:";

struct Line {
  std::string_view text;  // without its line feed
  bool has_feed = false;
};

std::string_view StripBom(std::string_view text) {
  for (std::string_view bom : kByteOrderMarks) {
    if (text.starts_with(bom)) return text.substr(bom.size());
  }
  return text;
}

// A bare value loses one pair of quotes around it.
std::string_view Unquote(std::string_view v) {
  return WrappedInQuotes(v) ? v.substr(1, v.size() - 2) : v;
}

class Loader {
 public:
  explicit Loader(std::string_view text) : rest_(StripBom(text)), section_(&doc_.GetSection("")) {}

  Result<Document> Run() {
    while (std::optional<Line> line = Next()) {
      std::string_view text = TrimLeftSpace(line->text);
      if (text.empty()) continue;
      Status st;
      if (text[0] == '#' || text[0] == ';') {
        Gather(TrimSpace(text));
      } else if (text[0] == '[') {
        st = Header(text, line->has_feed);
      } else {
        st = KeyLine(text, line->has_feed);
      }
      if (!st) return Fail(st.error());
    }
    return std::move(doc_);
  }

 private:
  std::optional<Line> Next() {
    if (rest_.empty()) return std::nullopt;
    const void* feed = std::memchr(rest_.data(), '\n', rest_.size());
    if (feed == nullptr) {
      Line last{rest_, false};
      rest_ = {};
      return last;
    }
    size_t n = static_cast<const char*>(feed) - rest_.data();
    Line line{rest_.substr(0, n), true};
    rest_.remove_prefix(n + 1);
    return line;
  }

  // The offending line as error texts show it: from its first non-blank
  // character up to and including its line feed.
  static std::string Shown(std::string_view text, bool has_feed) {
    std::string shown(text);
    if (has_feed) shown += '\n';
    return shown;
  }

  void Gather(std::string_view comment) {
    if (!comment_.empty()) comment_ += '\n';
    comment_ += comment;
  }

  // Text from the first comment mark on joins the gathered comment.
  void GatherInline(std::string_view rest) {
    size_t mark = rest.find_first_of(kCommentMarks);
    if (mark != std::string_view::npos) Gather(TrimSpace(rest.substr(mark)));
  }

  std::string TakeComment() {
    std::string taken = std::move(comment_);
    comment_.clear();
    return taken;
  }

  Status Header(std::string_view text, bool has_feed) {
    size_t close = text.rfind(']');
    if (close == std::string_view::npos) return Fail("unclosed section: " + Shown(text, has_feed));
    if (close == 1) return Fail("empty section name");
    GatherInline(text.substr(close + 1));
    section_ = &doc_.GetSection(text.substr(1, close - 1));
    section_->comment = TakeComment();
    return {};
  }

  Status KeyLine(std::string_view text, bool has_feed) {
    std::string_view quote;
    if (text.starts_with(kTripleQuote) && text.size() > 6) {
      quote = kTripleQuote;
    } else if (text[0] == '"' || text[0] == '`') {
      quote = text.substr(0, 1);
    }
    std::string_view name, after;
    if (!quote.empty()) {
      size_t close = text.find(quote, quote.size());
      if (close == std::string_view::npos) {
        return Fail("missing closing key quote: " + Shown(text, has_feed));
      }
      name = TrimSpace(text.substr(quote.size(), close - quote.size()));
      after = text.substr(close + quote.size());
    } else {
      after = text;
    }
    size_t delim = after.find_first_of(kDelimiters);
    if (delim == std::string_view::npos) {
      return Fail("key-value delimiter not found: " + Shown(text, has_feed));
    }
    if (quote.empty()) {
      if (delim == 0) return Fail("empty key name: " + Shown(text, has_feed));
      name = TrimSpace(after.substr(0, delim));
    }
    Result<std::string> value = Value(TrimLeftSpace(after.substr(delim + 1)), text, has_feed);
    if (!value) return Fail(value.error());
    Key& key = section_->GetKey(name);
    key.value = std::move(*value);
    key.comment = TakeComment();
    return {};
  }

  Result<std::string> Value(std::string_view v, std::string_view line, bool has_feed) {
    if (v.starts_with(kTripleQuote)) return Quoted(v, kTripleQuote, line, has_feed);
    if (v.starts_with(kBackquote)) return Quoted(v, kBackquote, line, has_feed);
    v = TrimSpace(v);
    if (v.ends_with('\\')) return Continued(v);
    size_t mark = v.find_first_of(kCommentMarks);
    if (mark != std::string_view::npos) {
      Gather(TrimSpace(v.substr(mark)));
      v = TrimSpace(v.substr(0, mark));
    }
    return std::string(Unquote(v));
  }

  // A quoted value ends at the last closing quote of its first line, or runs
  // over the following raw lines to the last closing quote of the first line
  // that holds one; only there may a comment follow.
  Result<std::string> Quoted(std::string_view v, std::string_view quote, std::string_view line,
                             bool has_feed) {
    std::string_view body = v.substr(quote.size());
    if (size_t close = body.rfind(quote); close != std::string_view::npos) {
      return std::string(body.substr(0, close));
    }
    std::string value(body);
    std::string last;
    while (std::optional<Line> next = Next()) {
      value += '\n';
      if (size_t close = next->text.rfind(quote); close != std::string_view::npos) {
        value += next->text.substr(0, close);
        GatherInline(next->text.substr(close + quote.size()));
        return value;
      }
      value += next->text;
      last = Shown(next->text, next->has_feed);
    }
    return Fail("missing closing key quote from " + Quote(Shown(line, has_feed)) + " to " +
                Quote(last));
  }

  // A closing backslash continues the value on the next line, until a line
  // without one has been appended or an empty line is met.
  std::string Continued(std::string_view v) {
    std::string value(v.substr(0, v.size() - 1));
    while (std::optional<Line> next = Next()) {
      std::string_view part = TrimSpace(next->text);
      if (part.empty()) break;
      if (!part.ends_with('\\')) {
        value += part;
        break;
      }
      value += part.substr(0, part.size() - 1);
    }
    return value;
  }

  std::string_view rest_;
  Document doc_;
  Section* section_;
  std::string comment_;
};

}  // namespace

Result<Document> LoadText(std::string_view text) { return Loader(text).Run(); }

Result<Document> Load(std::string_view path) {
  Result<std::string> text = ReadFile(path);
  if (!text) return Fail(text.error());
  return LoadText(*text);
}

}  // namespace zeq::ini
