// Tests: utils/utils_test.cc
//
// Starting a program and collecting what it writes: the project's one
// process runner. The child gets /dev/null as standard input and the whole
// given environment; its output streams are read through one poll loop
// while it runs, so a child that writes more than a pipe holds never blocks;
// the child is always reaped. On request the child starts as the first
// process of a PID namespace of its own, in a mount namespace of its own
// prepared by a setup step, and dies with this process.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace zeq {

struct ProcessOutput {
  std::string out;
  std::string err;
  bool out_cut = false;  // the stream held more than the cap kept
  bool err_cut = false;
};

// How a run ended.
enum class ProcessEnd {
  kExited,      // run_error holds its exit status when that is not 0
  kSignaled,    // by a signal not sent at the deadline
  kTimedOut,    // still running at the deadline, so killed
  kNotStarted,  // the program could not be executed
  kFailed,      // the runner itself failed (a pipe, the start, the setup,
                // the wait): nothing is known of how the program ended
};

struct [[nodiscard]] ProcessResult {
  ProcessOutput output;
  // Empty when the program ran and exited 0; otherwise "exit status N",
  // "signal: NAME", the start error ("fork/exec PATH: description"), the
  // setup's error, or the wait's ("wait PID: description").
  std::optional<Error> run_error;
  ProcessEnd end = ProcessEnd::kFailed;
};

struct ProcessOptions {
  // A child still running then is killed, with every process it started
  // when it has a PID namespace or a process group of its own. It counts
  // from the program's start: the setup before it is waited for.
  std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt;
  // The child is the first process of a PID namespace of its own, so that
  // killing it ends every process it started; where no PID namespace can
  // be made, it leads a process group of its own instead.
  bool own_pid_namespace = false;
  // When set, the child gets a mount namespace of its own and runs this in
  // it before the program starts; an error ends the run as kFailed. It runs
  // in a forked copy of this process, so this process must have one thread.
  std::function<Status()> setup = {};
  // The child is killed when this process ends, however it ends (with a
  // PID namespace, everything it started goes with it). Strictly, when the
  // thread that started it ends: start it from one that waits for it.
  bool dies_with_parent = false;
  bool discard_output = false;  // standard output to /dev/null
  // The bytes kept of each stream (0: all); the rest is read and dropped.
  size_t output_cap = 0;
};

// Runs program (a path) with argv (argv[0] included) and env.
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& argv,
                         const std::vector<std::string>& env, const ProcessOptions& options);

// The same with only a deadline: a child still running then is killed.
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& argv,
                         const std::vector<std::string>& env,
                         std::optional<std::chrono::steady_clock::time_point> deadline);

// The poll timeout that ends at deadline: milliseconds, rounded up and at
// most INT_MAX; 0 once it has passed; -1 (no end) without one.
int MillisUntil(std::optional<std::chrono::steady_clock::time_point> deadline);

// True when path names a regular file this process may execute.
bool IsExecutableFile(const std::string& path);

// The absolute entries of a search-path text, in their order. A relative or
// empty entry (an empty one means ".") makes what a name finds depend on the
// working directory, so it is dropped. When none remain, the C library's
// default search path: a shell given an empty or unset PATH searches the
// working directory.
std::string AbsoluteSearchPath(std::string_view path);

// The program a bare name stands for on the absolute entries of the search
// path, as a path; a name holding "/" is returned as it is. The error reads
// exec: "NAME": executable file not found in $PATH
Result<std::string> LookPath(const std::string& name);

// A copy of this process's whole environment for a child, with PATH set to
// AbsoluteSearchPath of ours, so that a shell the child is cannot search a
// relative entry either.
std::vector<std::string> ChildEnvironment();

}  // namespace zeq
