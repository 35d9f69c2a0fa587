// Tests: utils/utils_test.cc
//
// The command runner. ShellWithCmd builds a command: a shell command line
// (empty argument vector) runs as /bin/bash -c LINE; otherwise the program
// runs directly with its arguments, a bare name looked up on the search path
// when the command is built. CmdRunCombineError runs it, echoes it on
// standard error when it fails or complains, and returns its standard output
// with an error whose context is its standard-error text. Neither the lookup
// nor the command (a shell looking for sed) searches a relative or empty
// PATH entry.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace zeq {

// A cancellation context: a command still running when it ends is killed.
struct Context {
  std::chrono::steady_clock::time_point deadline;
};

struct Command {
  std::string program;             // resolved path, or the name when not found
  std::vector<std::string> args;   // without the program
  std::vector<std::string> env;    // the whole environment, PATH's absolute entries only
  std::optional<Error> lookup_error;
  std::optional<Context> context;

  // The command as one line: program path and each argument after a blank.
  std::string Text() const;
};

Command ShellWithCmd(std::optional<Context> ctx, const std::string& name,
                     const std::vector<std::string>& args);

// What a run gives back: the standard output, whether or not it failed, and
// the run error wrapped with the standard-error text as context.
struct [[nodiscard]] CommandOutcome {
  std::string out;
  Status status;
};

CommandOutcome CmdRunCombineError(const Command& cmd);

// Runs cmd showing nothing: its standard output, or the lookup or run error
// as it is, without the standard-error text.
Result<std::string> CmdRunQuiet(const Command& cmd);

CommandOutcome ShellExec(const std::string& name, const std::vector<std::string>& args = {});

}  // namespace zeq
