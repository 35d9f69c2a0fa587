// Tests: zeq_cfg/concurrent_run_test.cc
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
#include "staging/journal.h"

namespace zeq::staging {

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
