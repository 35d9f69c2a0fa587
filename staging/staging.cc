#include "staging/staging.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/file.h"
#include "core/log.h"
#include "staging/area.h"
#include "staging/checker.h"
#include "staging/document.h"
#include "staging/install.h"
#include "staging/journal.h"
#include "staging/preview.h"
#include "staging/recorder.h"
#include "staging/run_lock.h"
#include "staging/snapshot.h"
#include "staging/steps.h"
#include "utils/effects.h"
#include "utils/utils_linux.h"

namespace zeq::staging {
namespace {

// How often a run starts again when another writer changed a target.
constexpr int kAttempts = 3;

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

// Running the checker failed: its verdict is unknown, never taken for one.
Error Failed(const Plan& plan, const std::string& why) {
  return Error(CheckerName(plan) + ": " + why + "; nothing changed");
}

// What the checker's verdict on the candidates means for the run. A
// rejection is checked against the current files, back in the process's own
// namespace; the checker's private view is mounted on the area's folder.
Status Judge(const Plan& plan, const Verdict& staged, const std::string& folder) {
  switch (staged.kind) {
    case Verdict::Kind::kAccepted:
    case Verdict::Kind::kNotRun:
      return {};
    case Verdict::Kind::kTimedOut:
      return Fail(TimedOut(plan));
    case Verdict::Kind::kFailed:
      return Fail(Failed(plan, staged.err));
    case Verdict::Kind::kRejected:
      break;
  }
  Verdict current = RunChecker(plan.checker, folder);
  if (current.kind == Verdict::Kind::kTimedOut) return Fail(TimedOut(plan));
  if (current.kind == Verdict::Kind::kFailed) return Fail(Failed(plan, current.err));
  if (current.kind == Verdict::Kind::kAccepted) return Fail(Rejected(plan, staged.err));
  return {};  // it rejects the current files too, so it tells nothing about this run
}

bool WillCheck(const Plan& plan, const cli::RunOptions& options) {
  return options.check && !plan.checker.empty() && IsExecutableFile(plan.checker.front());
}

// The run, then the document it was given, as its last write.
Status RunAndKeepDocument(const Plan& plan, const std::function<Status()>& run) {
  Status ran = run();
  if (!ran || plan.document.empty()) return ran;
  return WriteDocument(plan.document, IsSecret(plan.secrets, plan.document));
}

// Without the right to mount, a run goes on as the programs ran before
// staging, and says so; any other failure to stage fails the run.
Status Unstaged(const EnterError& why, const Plan& plan, const cli::RunOptions& options,
                const std::function<Status()>& run) {
  if (options.Preview() || !why.may_not_mount) return Fail(Error::Wrap("staging", why.error));
  Diag(Level::kWarn, "the change was neither staged nor checked", {{"reason", why.error.Text()}});
  return RunAndKeepDocument(plan, run);
}

// One staged run and its install. raced: another writer changed a target
// while it ran, and nothing was installed.
struct Attempt {
  Status status;
  bool raced = false;
};

Attempt Stage(const Plan& plan, const cli::RunOptions& options,
              const std::function<Status()>& run) {
  Snapshot snapshot = Snapshot::Take(plan.targets);
  auto area = Area::Enter(plan.targets);
  if (!area) return {Unstaged(area.error(), plan, options, run)};
  Recorder recorder(*area);
  EffectRecorder* before = SetEffectRecorder(&recorder);
  Status ran = RunAndKeepDocument(plan, run);
  SetEffectRecorder(before);
  Result<std::vector<Candidate>> candidates =
      ran ? area->Collect() : Result<std::vector<Candidate>>(std::vector<Candidate>{});
  Verdict verdict{.kind = Verdict::Kind::kAccepted};
  if (ran && candidates && WillCheck(plan, options)) {
    verdict = RunChecker(plan.checker, area->Folder());
  }
  Status left = area->Leave();
  if (!ran) return {ran};
  if (!candidates) return {Fail(candidates.error())};
  if (!left) return {left};
  if (Status judged = Judge(plan, verdict, area->Folder()); !judged) return {judged};
  auto steps = Order(std::move(*candidates), recorder.held());
  if (!steps) return {Fail(steps.error())};
  Attempt attempt;
  if (options.Preview()) {
    attempt.status =
        WriteFd(STDOUT_FILENO, kStdoutName, Preview(*steps, plan.secrets, options.diff));
  } else {
    // Checked with every file prepared, just before the first rename.
    auto unchanged = [&]() -> Status {
      auto changed = snapshot.Changed();
      if (!changed) return {};
      attempt.raced = true;
      return Fail(*changed + ": changed by another writer during the run; nothing changed");
    };
    attempt.status = Install(
        *steps, {.program = plan.program, .secrets = plan.secrets, .before_renames = unchanged});
  }
  Forget(plan.secrets, *steps);
  return attempt;
}

// Without root the lock's folder may be out of reach; such a run is
// unstaged anyway, and says so.
bool MayGoUnlocked(const Error& error) { return ::geteuid() != 0 && error.Errno() == EACCES; }

// The plan of this run: with --settings, the document is one more target;
// without it, the run writes no document.
Plan WithDocument(Plan plan, const cli::RunOptions& options) {
  if (options.settings.empty()) {
    plan.document.clear();
  } else if (!plan.document.empty()) {
    plan.targets.push_back(plan.document);
  }
  return plan;
}

}  // namespace

Status Run(const Plan& given, const cli::RunOptions& options, const std::function<Status()>& run) {
  const Plan plan = WithDocument(given, options);
  if (!plan.document.empty()) {
    if (Status st = TakeDocument(options.settings, plan.document); !st) return st;
  }
  auto lock = RunLock::Take(plan.program);
  if (!lock && !MayGoUnlocked(lock.error())) return Fail(lock.error());
  // An install a kill or a power loss interrupted is completed (or undone)
  // before anything is read. A preview changes nothing, so it leaves that
  // to the next real run.
  if (lock && !options.Preview()) {
    Status recovered = Recover(plan.program, plan.targets);
    if (!recovered) return Fail(Error::Wrap("recover", recovered.error()));
  }
  // A change another writer made meanwhile is kept: the run starts again
  // from it, a few times at most.
  Attempt attempt;
  for (int tries = 0; tries < kAttempts; ++tries) {
    attempt = Stage(plan, options, run);
    if (!attempt.raced) break;
  }
  return attempt.status;
}

}  // namespace zeq::staging
