// Tests: utils/fileutils_test.cc
//
// Line-map configuration files: flat files of "key<sep>value" lines, comment
// lines starting with "#", and blank lines. ParsConfig reads one into a list
// of lines; WriteConfig merges a set of changes into that list, so every line
// it does not change comes back in its place (trimmed), and replaces the file
// through WriteFile.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"

namespace zeq {

inline constexpr std::string_view kBlankSeparator = " ";

// One line of a line-map file, held as what it is.
struct ConfigLine {
  enum class Kind { kBlank, kComment, kEntry };
  Kind kind = Kind::kBlank;
  std::string key;    // a comment line's key is the whole trimmed line
  std::string value;  // empty for blank and comment lines
};

using ConfigMap = std::unordered_map<std::string, std::string>;

struct ParsedConfig {
  std::vector<ConfigLine> lines;  // in file order
  ConfigMap merged;               // each key's value on its last line
};

// True when the path's status can be read (links followed).
bool Exists(std::string_view path);

// Creates an empty file (bits 0666 less the umask) unless path exists.
Status TouchFile(std::string_view path);

// Reads a line-map file. An empty separator means one blank.
Result<ParsedConfig> ParsConfig(std::string_view path, std::string_view sep = kBlankSeparator);

// Merges changes into the file at path (or makes a new file from them alone,
// bits 0644) and replaces it. Each key's first line takes its new value; a
// key no line has is appended, new keys in key order.
Status WriteConfig(std::string_view path, const ConfigMap& changes,
                   std::string_view sep = kBlankSeparator);

// The parse of one line and the text written back for one line; exposed for
// the tests and the benchmark.
ConfigLine ParseConfigLine(std::string_view line, std::string_view sep);
void AppendConfigLine(std::string& out, const ConfigLine& line, std::string_view sep);

}  // namespace zeq
