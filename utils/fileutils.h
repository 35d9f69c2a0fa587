// Tests: utils/fileutils_test.cc
//
// Line-map configuration files: flat files of "key<sep>value" lines, comment
// lines starting with "#", and blank lines. ParsConfig reads one into a list
// of lines; WriteConfig merges a set of changes into that list, so every line
// it does not change comes back in its place (trimmed), and replaces the file
// through WriteFile.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/disk.h"
#include "core/error.h"
#include "utils/config_map.h"

namespace zeq {

inline constexpr std::string_view kBlankSeparator = " ";

// One line of a line-map file, held as what it is.
struct ConfigLine {
  enum class Kind { kBlank, kComment, kEntry };
  Kind kind = Kind::kBlank;
  std::string key;    // a comment line's key is the whole trimmed line
  std::string value;  // empty for blank and comment lines
};

struct ParsedConfig {
  std::vector<ConfigLine> lines;  // in file order
  ConfigMap merged;               // each key's value on its last line
};

// Appends line to out as the merge writes it back: trimmed, key and value
// joined by sep (one blank if empty), then a line feed.
void AppendConfigLine(std::string& out, const ConfigLine& line,
                      std::string_view sep = kBlankSeparator);

// True when the path's status can be read (links followed).
bool Exists(std::string_view path, Disk& disk = RealDisk());

// Creates an empty file (bits mode less the umask) unless path exists.
Status TouchFile(std::string_view path, mode_t mode = 0666, Disk& disk = RealDisk());

// Reads a line-map file. An empty separator means one blank.
Result<ParsedConfig> ParsConfig(std::string_view path, std::string_view sep = kBlankSeparator,
                                Disk& disk = RealDisk());

// Where a replacement of the line-map file at path starts: whether it
// exists, its size, and the bits the new file gets (the old file's, or 0644
// for a new one). Fails as WriteConfig does ("WriteConfig: stat PATH: ...",
// "WriteConfig1: it's not a file" for a directory), so that an edit of its
// own through WriteFile reads the same.
struct ConfigTarget {
  bool exists = false;
  mode_t perm = 0;
  size_t size = 0;
};
Result<ConfigTarget> StatConfigTarget(std::string_view path, Disk& disk = RealDisk());

// Merges changes into the file at path (or makes a new file from them alone,
// bits 0644) and replaces it. Each key's first line takes its new value; a
// key no line has is appended, new keys in key order.
Status WriteConfig(std::string_view path, const ConfigMap& changes,
                   std::string_view sep = kBlankSeparator, Disk& disk = RealDisk());

}  // namespace zeq
