// Tests: utils/utils_test.cc
//
// Starting a program and collecting what it writes. The child gets /dev/null
// as standard input and the whole given environment; both output streams are
// read through one poll loop while it runs, so a child that writes more than
// a pipe holds never blocks; the child is always reaped.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace zeq {

struct ProcessOutput {
  std::string out;
  std::string err;
};

struct [[nodiscard]] ProcessResult {
  ProcessOutput output;
  // Empty when the program ran and exited 0; otherwise "exit status N",
  // "signal: NAME", or the start error ("fork/exec PATH: description").
  std::optional<Error> run_error;
};

// Runs program (a path) with argv (argv[0] included) and env. With a
// deadline, a child still running at that moment is killed.
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& argv,
                         const std::vector<std::string>& env,
                         std::optional<std::chrono::steady_clock::time_point> deadline);

// The poll timeout that ends at deadline: milliseconds, rounded up and at
// most INT_MAX; 0 once it has passed; -1 (no end) without one.
int MillisUntil(std::optional<std::chrono::steady_clock::time_point> deadline);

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
