/*
 * Builds commands and runs them, turning the raw process result into what callers get.
 * ShellWithCmd settles program, arguments and environment up front; Run then starts the process or
 * hands back the stored lookup error. The two public runners differ only in how they treat
 * standard error and output on failure.
 */
#include "utils/utils.h"

#include <unistd.h>

#include "core/log.h"
#include "utils/utils_linux.h"

namespace zeq {
namespace {

constexpr const char* kShell = "/bin/bash";

// A trace line that cannot be written has nowhere else to go.
void Echo(std::string_view text) {
  (void)WriteAll(STDERR_FILENO, "[DEBUG " + std::string(text) + "]\n");
}

}  // namespace

// Arguments are joined without quoting, so "a" and "b c" read as a b c; the line cannot be split
// back reliably.
std::string Command::Text() const {
  std::string text = program;
  for (const std::string& arg : args) {
    text += ' ';
    text += arg;
  }
  return text;
}

Command ShellWithCmd(std::optional<Context> ctx, const std::string& name,
                     const std::vector<std::string>& args) {
  Command cmd;
  cmd.context = ctx;
  if (args.empty()) {
    cmd.program = kShell;
    cmd.args = {"-c", name};
  } else {
    cmd.args = args;
    auto path = LookPath(name);
    if (path) {
      cmd.program = *path;
    } else {
      cmd.program = name;
      // Kept rather than returned, so the failure surfaces when the command is run, with its text
      // still available for the echo.
      cmd.lookup_error = path.error();
    }
  }
  cmd.env = ChildEnvironment();
  return cmd;
}

namespace {

ProcessResult Run(const Command& cmd) {
  ProcessResult run;
  if (cmd.lookup_error) {
    run.run_error = *cmd.lookup_error;
    return run;
  }
  std::vector<std::string> argv = {cmd.program};
  argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (cmd.context) deadline = cmd.context->deadline;
  return RunProcess(cmd.program, argv, cmd.env, deadline);
}

}  // namespace

CommandOutcome CmdRunCombineError(const Command& cmd) {
  ProcessResult run = Run(cmd);
  if (run.run_error) {
    Echo(cmd.Text());
    // Output written before the failure is kept: "echo partial; exit 2" yields both "partial\n"
    // and exit status 2.
    return {std::move(run.output.out),
            std::unexpected(Error::Wrap(run.output.err, std::move(*run.run_error)))};
  }
  if (!run.output.err.empty()) {
    Echo(cmd.Text());
    Echo(run.output.err);
  }
  return {std::move(run.output.out), {}};
}

Result<std::string> CmdRunQuiet(const Command& cmd) {
  ProcessResult run = Run(cmd);
  // Unlike CmdRunCombineError, this drops any partial output.
  if (run.run_error) return Fail(std::move(*run.run_error));
  return std::move(run.output.out);
}

CommandOutcome ShellExec(const std::string& name, const std::vector<std::string>& args) {
  return CmdRunCombineError(ShellWithCmd(std::nullopt, name, args));
}

}  // namespace zeq
