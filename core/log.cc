/*
 * Builds log lines in memory and writes them to a descriptor. Diag has FormatDiag assemble time,
 * level, message and attributes, with Quote applied only to keys and values that need it, and
 * passes the finished line to WriteAll. Fatal skips the level and the threshold, writes through
 * the same loop and ends the process.
 */
#include "core/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace zeq {
namespace {

// FormatDiag compares levels with <, so the enumerators of Level must stay in rising order of
// severity.
constexpr Level kThreshold = Level::kInfo;

std::string_view LevelWord(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

bool NeedsQuote(std::string_view text) {
  if (text.empty()) return true;
  // Taken as unsigned char: where char is signed, UTF-8 bytes would be negative and pass for
  // control characters below 0x20.
  for (unsigned char c : text) {
    if (c == ' ' || c == '=' || c == '"' || c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

void AppendAttrText(std::string& out, std::string_view text) {
  if (NeedsQuote(text)) {
    out += Quote(text);
  } else {
    out += text;
  }
}

// Length of the valid UTF-8 sequence starting at s[i], or 0.
size_t Utf8Length(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  // The lead byte gives the length: 0xe6 yields 3. Continuation bytes (0x80 to 0xbf) and the leads
  // 0xc0 and 0xc1, which could only start overlong forms, yield 0.
  size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
  // The size test comes before the loop, so a sequence cut off at the end of the text is never
  // read past it.
  if (c >= 0xf5 || n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return 0;
  }
  // These four leads narrow the range of the second byte; the loop has already shown that byte to
  // exist.
  if (c == 0xe0 && byte(i + 1) < 0xa0) return 0;                        // overlong
  if (c == 0xed && byte(i + 1) >= 0xa0) return 0;                       // surrogate
  if (c == 0xf0 && byte(i + 1) < 0x90) return 0;                        // overlong
  if (c == 0xf4 && byte(i + 1) >= 0x90) return 0;                       // > U+10FFFF
  return n;
}

}  // namespace

std::string Timestamp() {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char buf[32];
  strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &local);
  return buf;
}

std::string Quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // When this gives 0, only the one byte is escaped below and the scan resumes at the next, so
      // valid text after a bad byte is kept.
      size_t n = Utf8Length(text, i);
      if (n > 0) {
        out.append(text.substr(i, n));
        i += n;
        continue;
      }
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          out += "\\x";
          // High half first, then low: 0x7f gives kHex[7] and kHex[15], written \x7f.
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

std::string FormatDiag(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (level < kThreshold) return "";
  std::string line = Timestamp();
  line += ' ';
  line += LevelWord(level);
  line += ' ';
  line += msg;
  for (const auto& [key, value] : attrs) {
    line += ' ';
    AppendAttrText(line, key);
    line += '=';
    AppendAttrText(line, value);
  }
  line += '\n';
  return line;
}

void Diag(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  std::string line = FormatDiag(level, msg, attrs);
  // A diagnostic that cannot be written has nowhere else to go.
  if (!line.empty()) (void)WriteAll(STDERR_FILENO, line);
}

void Fatal(const Error& err) {
  (void)WriteAll(STDERR_FILENO, Timestamp() + " " + err.Text() + "\n");  // the status says it
  // std::exit runs static destructors and atexit handlers but does not unwind the stack, so
  // destructors of the callers' locals do not run.
  std::exit(1);
}

Status WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::System("write", "fd " + std::to_string(fd), errno));
    }
    // After a short write only the rest is offered again: 4 of 10 bytes taken leaves 6 for the
    // next round.
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace zeq
