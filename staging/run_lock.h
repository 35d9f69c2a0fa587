// Tests: staging/staging_test.cc
//
// One run of a program at a time. A run holds its program's lock from
// before it reads its settings document to the end of its install, so two
// runs never interleave and the later one applies the newer document. A
// second run waits for the first, kLockWait at most; past that it fails.
// The lock is an advisory lock on <kStateDir>/<program>.lock, which goes
// with the process however it ends.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"

namespace zeq::staging {

// Where the programs keep what outlives a run: their locks and journals.
inline constexpr std::string_view kStateDir = "/var/lib/zeq-cfg";
inline constexpr std::chrono::seconds kLockWait{30};

class RunLock {
 public:
  // Takes program's lock in folder, waiting at most wait.
  static Result<RunLock> Take(std::string_view program, std::string_view folder = kStateDir,
                              std::chrono::milliseconds wait = kLockWait);

  RunLock(RunLock&& other) noexcept;
  RunLock& operator=(RunLock&&) = delete;
  RunLock(const RunLock&) = delete;
  ~RunLock();

 private:
  explicit RunLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace zeq::staging
