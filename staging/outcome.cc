// Tests: zeq_cfg/transaction_test.cc
//
// What a program prints once its run is done: without --json, a preview's
// item lines, or the failure line; with --json, one JSON object on standard
// output and nothing else there, while standard error keeps its lines.
#include <unistd.h>

#include "core/file.h"
#include "core/log.h"
#include "staging/staging.h"

namespace zeq::staging {
namespace {

constexpr int kFailureStatus = 1;

int PrintJson(const Plan& plan, const cli::RunOptions& options, const Report& report,
              const Error* error, bool usage) {
  std::string json = ReportJson({.program = plan.program,
                                 .preview = options.Preview(),
                                 .checker = plan.checker,
                                 .report = report,
                                 .error = error,
                                 .usage = usage});
  if (Status st = WriteFd(STDOUT_FILENO, kStdoutName, json); !st) Fatal(st.error());
  return error == nullptr ? 0 : usage ? cli::kUsageStatus : kFailureStatus;
}

}  // namespace

int Main(const Plan& plan, const cli::RunOptions& options, const std::function<Status()>& run,
         Report& report) {
  if (!options.usage_error.empty()) {
    (void)WriteAll(STDERR_FILENO, options.usage_error);  // the status says it
    report.check = plan.checker.empty() ? CheckState::kNone : CheckState::kUnavailable;
    Error usage(options.usage_error);
    return PrintJson(plan, options, report, &usage, true);
  }
  Status st = Run(plan, options, run, report);
  if (options.json) {
    if (!st) (void)WriteAll(STDERR_FILENO, Timestamp() + " " + st.error().Text() + "\n");
    return PrintJson(plan, options, report, st ? nullptr : &st.error(), false);
  }
  if (!st) Fatal(st.error());
  if (options.Preview()) {
    if (Status out = WriteFd(STDOUT_FILENO, kStdoutName, ItemLines(report.items)); !out) {
      Fatal(out.error());
    }
  }
  return 0;
}

int Main(const Plan& plan, const cli::RunOptions& options, const std::function<Status()>& run) {
  Report report;
  return Main(plan, options, run, report);
}

}  // namespace zeq::staging
