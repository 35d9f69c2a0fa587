// Tests: staging/staging_test.cc
//
// Runs a daemon's configuration checker and reports its verdict. The
// checker is called by absolute path with standard input from /dev/null, a
// fixed environment, and its standard output discarded; what it prints on
// standard error is kept for the message. It runs as the first process of a
// PID namespace of its own, so that when it overstays its time, killing it
// ends every process it started.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace zeq::staging {

inline constexpr std::chrono::seconds kCheckerTime{10};

struct Verdict {
  enum class Kind { kAccepted, kRejected, kTimedOut, kNotRun };
  Kind kind = Kind::kNotRun;
  std::string err = {};  // the checker's standard error (or why it did not run)
};

// True when path names an executable regular file.
bool IsExecutableFile(const std::string& path);

// Runs argv (argv[0] an absolute path) and waits at most time.
Verdict RunChecker(const std::vector<std::string>& argv,
                   std::chrono::milliseconds time = kCheckerTime);

}  // namespace zeq::staging
