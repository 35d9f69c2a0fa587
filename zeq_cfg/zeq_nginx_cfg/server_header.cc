#include "zeq_cfg/zeq_nginx_cfg/server_header.h"

#include "core/file.h"
#include "utils/config/config.h"

namespace zeqcfg {
namespace {

constexpr std::string_view kFieldName = "http_server_name";
constexpr std::string_view kDirective = "more_set_headers";
constexpr std::string_view kHeaderKey = "Server:";
// Only asked for if the file vanished since it was read.
constexpr mode_t kNewFileMode = 0644;

bool IsControl(char c) {
  // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass for control
  // characters without this cast.
  auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

bool IsHeaderLine(std::string_view line) {
  return line.starts_with(kDirective) &&
         line.find(kHeaderKey, kDirective.size()) != std::string_view::npos;
}

}  // namespace

zeq::Status CheckServerName(std::string_view name) {
  for (char c : name) {
    if (IsControl(c)) {
      return zeq::Fail(zeq::ErrorClass::kSettings,
                       std::string(kFieldName) + " must not hold a control character");
    }
  }
  return {};
}

std::string ServerHeaderLine(std::string_view name) {
  std::string line = std::string(kDirective) + " '" + std::string(kHeaderKey);
  for (char c : name) {
    // The name a'b\c becomes a\'b\\c; a bare quote would end the nginx string early.
    if (c == '\\' || c == '\'') line += '\\';
    line += c;
  }
  line += "';";
  return line;
}

std::string ReplaceServerHeaders(std::string_view conf, std::string_view header_line) {
  std::string out;
  out.reserve(conf.size());
  while (!conf.empty()) {
    size_t end = conf.find('\n');
    // Without a final line break, end is npos: substr takes the rest and the loop stops before
    // adding one.
    std::string_view line = conf.substr(0, end);
    out += IsHeaderLine(line) ? header_line : line;
    if (end == std::string_view::npos) break;
    out += '\n';
    conf.remove_prefix(end + 1);
  }
  return out;
}

zeq::Status SetServerHeader(std::string_view path, std::string_view name, zeq::Disk& disk) {
  if (zeq::Status st = CheckServerName(name); !st) return st;
  auto conf = zeq::ReadFile(path, disk);
  if (!conf) return zeq::Fail(conf.error());
  std::string edited = ReplaceServerHeaders(*conf, ServerHeaderLine(name));
  // A file with no matching line also ends here, as success with no header added.
  if (edited == *conf) return {};
  // The replacement keeps the file's owner, group and bits.
  return zeq::WriteFile(disk, path, edited, kNewFileMode);
}

}  // namespace zeqcfg
