// A scratch file for targets whose code under test reads a path: one per
// fuzzing process, on a memory file system when there is one, removed when
// the process exits so that runs leave nothing behind.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace zeq::fuzz {

inline const std::string& ScratchFile(std::string_view name) {
  static const std::string path = [name] {
    std::string dir = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string tmpl = dir + "/zeq-fuzz-" + std::string(name) + "-XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) std::abort();
    ::close(fd);
    return tmpl;
  }();
  static const int removed_at_exit = std::atexit([] { ::unlink(path.c_str()); });
  (void)removed_at_exit;
  return path;
}

// Replaces the scratch file's content with text; aborts when it cannot.
inline void WriteScratch(const std::string& path, std::string_view text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(text.data(), 1, text.size(), f) != text.size() ||
      std::fclose(f) != 0) {
    std::abort();
  }
}

}  // namespace zeq::fuzz
