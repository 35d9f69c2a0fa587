// Tests: core/cli_test.cc
//
// The command-line conventions every program follows: --help (or -h) prints
// the program's usage text, --version its name and the project's version,
// both on standard output with exit status 0; anything else that is not the
// program's operand is a one-line usage error on standard error with exit
// status 2. The call comes first in main, so that in these three cases
// nothing is read, written or run.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace zeq::cli {

// What a program accepts on its command line.
struct Program {
  std::string_view name;  // as the user types it
  std::string_view help;  // the whole --help text, ending in a line feed
  // A program with an operand takes exactly one, and it must not begin
  // with '-', so that a mistyped option is never taken for it.
  std::string_view operand = {};  // its name in messages ("LABEL"); empty: none
  // Whether it takes the run options below. They may stand anywhere among
  // the arguments; the rules above apply to the rest.
  bool run_options = false;
};

// How a run goes: for real (the default) or as a preview, with or without
// the daemon's check.
struct RunOptions {
  bool dry_run = false;  // --dry-run, -n: name what would change, change nothing
  bool diff = false;     // --diff: the same, with a unified diff of each file
  bool check = true;     // --no-check turns it off
  // --settings FILE: the settings document to apply instead of the one at
  // its fixed path ("-": standard input); empty: the fixed one.
  std::string settings = {};
  bool json = false;           // --json: one JSON object on standard output
  bool require_check = false;  // --require-check: fail when the checker could not judge
  // With --json, a usage error is the run's to report as JSON (the line,
  // with its line feed); empty: none.
  std::string usage_error = {};
  bool Preview() const { return dry_run || diff; }
};

inline constexpr int kUsageStatus = 2;

enum class Action { kRun, kHelp, kVersion, kUsageError };

struct Parsed {
  Action action = Action::kRun;
  std::string_view operand = {};  // the operand when action is kRun
  RunOptions options = {};
  std::string usage_error = {};   // the line (with its line feed) when kUsageError
};

// The project's version, one for every program.
std::string_view Version();

// Decides what the arguments (those after the program's name) ask for.
Parsed Parse(const Program& program, std::span<char* const> args);

// Answers --help, --version and usage errors and ends the process; returns
// the operand (empty for a program without one) when the program should run.
std::string_view Handle(const Program& program, int argc, char** argv);
// The same for a program with run options: what the run should be.
RunOptions HandleRun(const Program& program, int argc, char** argv);

}  // namespace zeq::cli
