#include "staging/staging.h"

#include <unistd.h>

#include <utility>

#include "core/file.h"
#include "staging/area.h"
#include "staging/checker.h"
#include "staging/install.h"
#include "staging/journal.h"
#include "staging/preview.h"
#include "staging/recorder.h"
#include "staging/steps.h"
#include "utils/effects.h"

namespace zeq::staging {
namespace {

std::string CheckerName(const Plan& plan) { return Words(plan.checker); }

Error TimedOut(const Plan& plan) {
  return Error(CheckerName(plan) + ": did not finish within " +
               std::to_string(kCheckerTime.count()) + " seconds; nothing changed");
}

// The refusal carries what the checker said, so the fault can be found.
Error Rejected(const Plan& plan, std::string message) {
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  return Error(CheckerName(plan) + ": rejected the new configuration; nothing changed:\n" + message);
}

// What the checker's verdict on the candidates means for the run.
Status Judge(const Plan& plan, const Verdict& staged) {
  switch (staged.kind) {
    case Verdict::Kind::kAccepted:
    case Verdict::Kind::kNotRun:
      return {};
    case Verdict::Kind::kTimedOut:
      return Fail(TimedOut(plan));
    case Verdict::Kind::kRejected:
      break;
  }
  Verdict current = RunChecker(plan.checker);
  if (current.kind == Verdict::Kind::kTimedOut) return Fail(TimedOut(plan));
  if (current.kind == Verdict::Kind::kAccepted) return Fail(Rejected(plan, staged.err));
  return {};  // it rejects the current files too, so it tells nothing about this run
}

bool WillCheck(const Plan& plan, const cli::RunOptions& options) {
  return options.check && !plan.checker.empty() && IsExecutableFile(plan.checker.front());
}

}  // namespace

Status Run(const Plan& plan, const cli::RunOptions& options, const std::function<Status()>& run) {
  if (Status st = Recover(plan.program, plan.targets); !st) return Fail(Error::Wrap("recover", st.error()));
  auto area = Area::Enter(plan.targets);
  if (!area) {
    if (options.Preview()) return Fail(Error::Wrap("staging", area.error()));
    return run();
  }
  Recorder recorder(*area);
  EffectRecorder* before = SetEffectRecorder(&recorder);
  Status ran = run();
  SetEffectRecorder(before);
  Result<std::vector<Candidate>> candidates =
      ran ? area->Collect() : Result<std::vector<Candidate>>(std::vector<Candidate>{});
  Verdict verdict{.kind = Verdict::Kind::kAccepted};
  if (ran && candidates && WillCheck(plan, options)) verdict = RunChecker(plan.checker);
  Status left = area->Leave();
  if (!ran) return ran;
  if (!candidates) return Fail(candidates.error());
  if (!left) return left;
  if (Status judged = Judge(plan, verdict); !judged) return judged;
  auto steps = Order(std::move(*candidates), recorder.held());
  if (!steps) return Fail(steps.error());
  Status done = options.Preview()
                    ? WriteFd(STDOUT_FILENO, kStdoutName, Preview(*steps, plan.secrets, options.diff))
                    : Install(*steps, {.program = plan.program, .secrets = plan.secrets});
  Forget(plan.secrets, *steps);
  return done;
}

}  // namespace zeq::staging
