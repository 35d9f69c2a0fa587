// Helpers for the fault-injection tests (with InChild of the sandbox header):
// a private mount namespace in which a small tmpfs stands in for a
// full or read-only disk, and a file that fills a disk to its last block.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "testing/sandbox.h"

namespace zeq::testing {

// In the calling (child) process: a mount namespace of its own, so mounts
// made now vanish with it. False when that is not allowed.
inline bool PrivateMounts() {
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// A tmpfs of size_kib KiB over dir (call after PrivateMounts).
inline bool MountTmpfs(const std::string& dir, unsigned size_kib) {
  std::string options = "size=" + std::to_string(size_kib) + "k,mode=0755";
  return ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

// Makes the mount at dir read-only (a bind mount keeps its bind flag).
inline bool RemountReadOnly(const std::string& dir) {
  return ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0 ||
         ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

// Writes into path until the disk is full; true when it got there.
inline bool FillDisk(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::vector<char> block(4096, 'x');
  bool full = false;
  for (;;) {
    ssize_t n = ::write(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      full = errno == ENOSPC;
      break;
    }
  }
  ::close(fd);
  return full;
}

}  // namespace zeq::testing
