#include "core/cli.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "core/file.h"
#include "core/log.h"

namespace zeq::cli {
namespace {

constexpr std::string_view kHelpShort = "-h";
constexpr std::string_view kHelpLong = "--help";
constexpr std::string_view kVersionLong = "--version";
constexpr std::string_view kDryRunShort = "-n";
constexpr std::string_view kDryRunLong = "--dry-run";
constexpr std::string_view kDiffLong = "--diff";
constexpr std::string_view kNoCheckLong = "--no-check";
constexpr std::string_view kSettingsLong = "--settings";
constexpr std::string_view kJsonLong = "--json";
constexpr std::string_view kRequireCheckLong = "--require-check";

// Takes arg into options when it is a run option.
bool TakeRunOption(std::string_view arg, RunOptions& options) {
  if (arg == kDryRunShort || arg == kDryRunLong) {
    options.dry_run = true;
  } else if (arg == kDiffLong) {
    options.diff = true;
  } else if (arg == kNoCheckLong) {
    options.check = false;
  } else if (arg == kJsonLong) {
    options.json = true;
  } else if (arg == kRequireCheckLong) {
    options.require_check = true;
  } else {
    return false;
  }
  return true;
}

// What --help and --version print is the whole point of the run: a text
// that could not be written (a full disk, a closed pipe) is a failure.
[[noreturn]] void PrintAndExit(std::string_view text) {
  if (Status st = WriteFd(STDOUT_FILENO, kStdoutName, text); !st) Fatal(st.error());
  std::exit(EXIT_SUCCESS);
}

Parsed UsageError(const Program& program, std::string_view what) {
  return {.action = Action::kUsageError,
          .usage_error = std::string(program.name) + ": " + std::string(what) + " (try " +
                         std::string(program.name) + " --help)\n"};
}

Parsed ParseOperand(const Program& program, std::span<char* const> args) {
  if (args.empty()) return UsageError(program, "missing " + std::string(program.operand));
  if (args.size() > 1) return UsageError(program, "too many arguments");
  std::string_view arg = args[0];
  if (arg.empty() || arg.starts_with('-')) {
    return UsageError(program, "invalid " + std::string(program.operand) + " " + Quote(arg));
  }
  return {.action = Action::kRun, .operand = arg};
}

// The rules for the arguments that are not run options.
Parsed ParseRest(const Program& program, std::span<char* const> args) {
  if (args.size() == 1) {
    std::string_view arg = args[0];
    if (arg == kHelpShort || arg == kHelpLong) return {.action = Action::kHelp};
    if (arg == kVersionLong) return {.action = Action::kVersion};
  }
  if (!program.operand.empty()) return ParseOperand(program, args);
  if (args.empty()) return {.action = Action::kRun};
  if (args.size() > 1) return UsageError(program, "takes no arguments");
  // The argument is quoted so that a control character in it cannot spoil
  // the terminal or the one-line form of the message.
  return UsageError(program, "unexpected argument " + Quote(args[0]));
}

}  // namespace

std::string_view Version() { return ZEQ_VERSION; }

Parsed Parse(const Program& program, std::span<char* const> all_args) {
  RunOptions options;
  std::vector<char*> rest;
  for (size_t i = 0; i < all_args.size(); ++i) {
    std::string_view arg = all_args[i];
    if (program.run_options && arg == kSettingsLong) {
      // Its FILE is the next argument, whatever it looks like ("-" included).
      if (i + 1 == all_args.size()) return UsageError(program, "--settings needs a FILE");
      options.settings = all_args[++i];
      if (options.settings.empty()) return UsageError(program, "--settings needs a FILE");
    } else if (program.run_options && arg.starts_with(std::string(kSettingsLong) + "=")) {
      options.settings = arg.substr(kSettingsLong.size() + 1);
      if (options.settings.empty()) return UsageError(program, "--settings needs a FILE");
    } else if (!program.run_options || !TakeRunOption(arg, options)) {
      rest.push_back(all_args[i]);
    }
  }
  Parsed parsed = ParseRest(program, rest);
  parsed.options = options;
  return parsed;
}

namespace {

// Answers everything but a run, which it returns.
Parsed Answer(const Program& program, int argc, char** argv) {
  std::span<char* const> args(argv + (argc > 0 ? 1 : 0), argc > 0 ? argc - 1 : 0);
  Parsed parsed = Parse(program, args);
  switch (parsed.action) {
    case Action::kRun:
      return parsed;
    case Action::kHelp:
      PrintAndExit(program.help);
    case Action::kVersion:
      PrintAndExit(std::string(program.name) + " " + std::string(Version()) + "\n");
    case Action::kUsageError:
      (void)WriteAll(STDERR_FILENO, parsed.usage_error);  // the status says it
      std::exit(kUsageStatus);
  }
  std::abort();  // every action is handled above
}

}  // namespace

std::string_view Handle(const Program& program, int argc, char** argv) {
  return Answer(program, argc, argv).operand;
}

RunOptions HandleRun(const Program& program, int argc, char** argv) {
  std::span<char* const> args(argv + (argc > 0 ? 1 : 0), argc > 0 ? argc - 1 : 0);
  Parsed parsed = Parse(program, args);
  // A caller that asked for JSON reads its usage errors there too.
  if (parsed.action == Action::kUsageError && program.run_options &&
      std::ranges::any_of(args, [](const char* a) { return a == kJsonLong; })) {
    parsed.options.json = true;
    parsed.options.usage_error = parsed.usage_error;
    return parsed.options;
  }
  return Answer(program, argc, argv).options;
}

}  // namespace zeq::cli
