// Tests: staging/staging_test.cc, zeq_cfg/checker_process_test.cc
//
// Runs a daemon's configuration checker, through the project's process
// runner (utils/utils_linux.h), and reports its verdict. The checker is
// called by absolute path with standard input from /dev/null, a fixed
// environment, and its standard output discarded; what it prints on
// standard error is kept for the message, with its control characters
// escaped, and cut at 64 KiB.
//
// It runs as the first process of a PID namespace of its own, so that
// killing it ends every process it started; where no PID namespace can be
// made, it leads a process group of its own instead, and only what stays in
// that group ends with it. It is killed when it overstays its time, and
// when this process ends, however it ends.
//
// It has a mount namespace of its own, in which /run, /var and /tmp, and
// every folder mounted below them, are covered by overlays on a private
// tmpfs: its side files (a pid file, logs, temp folders) land there and
// vanish with it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace zeq::staging {

inline constexpr std::chrono::seconds kCheckerTime{10};
inline constexpr size_t kMaxMessage = 64 * 1024;

struct Verdict {
  // kNotRun: the checker could not be started. kFailed: running it failed
  // (its start, its private view, the wait for it), so nothing is known of
  // what it would have said.
  enum class Kind { kAccepted, kRejected, kTimedOut, kNotRun, kFailed };
  Kind kind = Kind::kNotRun;
  // The checker's standard error (or why it did not run, or what failed).
  std::string err = {};
};

// Runs argv (argv[0] an absolute path) and waits at most time. The tmpfs
// of its private view is mounted on folder, an existing folder, in its own
// mount namespace only.
Verdict RunChecker(const std::vector<std::string>& argv, const std::string& folder,
                   std::chrono::milliseconds time = kCheckerTime);

}  // namespace zeq::staging
