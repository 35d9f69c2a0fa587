#include "staging/staging.h"

#include <string.h>
#include <sys/stat.h>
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
  return Error::Classed(ErrorClass::kRefused,
                        Error(CheckerName(plan) +
                              ": rejected the new configuration; nothing changed:\n" + message));
}

// Running the checker failed: its verdict is unknown, never taken for one.
Error Failed(const Plan& plan, const std::string& why) {
  return Error(CheckerName(plan) + ": " + why + "; nothing changed");
}

// What the checker's verdict on the candidates means for the run, and the
// check's state. A rejection is checked against the current files, back in
// the process's own namespace; the checker's private view is mounted on the
// area's folder. why: why a check that did not judge did not.
Status Judge(const Plan& plan, const Verdict& staged, const std::string& folder,
             CheckState& state, std::string& why) {
  switch (staged.kind) {
    case Verdict::Kind::kAccepted:
      state = CheckState::kPassed;
      return {};
    case Verdict::Kind::kNotRun:
      state = CheckState::kUnavailable;
      why = staged.err;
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
  if (current.kind == Verdict::Kind::kAccepted) {
    state = CheckState::kRefused;
    return Fail(Rejected(plan, staged.err));
  }
  // It rejects the current files too, so it tells nothing about this run.
  state = CheckState::kInconclusive;
  why = "it rejects the current files too";
  return {};
}

// Where the check did not judge: --require-check fails the run, else the
// run goes on with one warning, printed once it is done.
Status Unchecked(const Plan& plan, const cli::RunOptions& options, CheckState state,
                 const std::string& why, std::string& warning) {
  if (state != CheckState::kInconclusive && state != CheckState::kUnavailable) return {};
  if (options.require_check) {
    ErrorClass c = state == CheckState::kInconclusive ? ErrorClass::kRefused : ErrorClass::kSystem;
    return Fail(c, CheckerName(plan) + ": could not check the change (" + why +
                       "), and --require-check asks for it; nothing changed");
  }
  warning = why;
  return {};
}

// The state of a check before any verdict: none, skipped, or one that
// cannot judge, until the checker says otherwise.
CheckState StateBefore(const Plan& plan, const cli::RunOptions& options, std::string& why) {
  if (plan.checker.empty()) return CheckState::kNone;
  if (!options.check) return CheckState::kSkipped;
  if (!IsExecutableFile(plan.checker.front())) why = "not an executable file";
  return CheckState::kUnavailable;
}

// The run, then the document it was given, as its last write.
Status RunAndKeepDocument(const Plan& plan, const std::function<Status()>& run) {
  Status ran = run();
  if (!ran || plan.document.empty()) return ran;
  return WriteDocument(plan.document, Listed(plan.secrets, plan.document));
}

// A target as an unstaged run finds it; secrets are wiped once compared.
struct Seen {
  bool exists = false;
  mode_t mode = 0;
  std::string content = {};
};

Seen Look(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  auto content = ReadFile(path);
  return {.exists = true, .mode = st.st_mode & 07777, .content = content ? *content : ""};
}

void Forget(Seen& seen) { ::explicit_bzero(seen.content.data(), seen.content.size()); }

// Without the right to mount, a run goes on as the programs ran before
// staging, and says so in the one warning of an unchecked run; any other
// failure to stage fails the run.
Status Unstaged(const EnterError& why, const Plan& plan, const cli::RunOptions& options,
                const std::function<Status()>& run, Report& report) {
  if (options.Preview() || !why.may_not_mount) return Fail(Error::Wrap("staging", why.error));
  if (!plan.checker.empty() && options.check) report.check = CheckState::kUnavailable;
  if (options.require_check && report.check == CheckState::kUnavailable) {
    return Fail(Error::Wrap(CheckerName(plan) + ": could not stage the change to check it, and "
                            "--require-check asks for it; nothing changed",
                            why.error));
  }
  Diag(Level::kWarn, "the change was neither staged nor checked", {{"reason", why.error.Text()}});
  std::vector<Seen> before;
  for (const std::string& target : plan.targets) before.push_back(Look(target));
  Status ran = RunAndKeepDocument(plan, run);
  // What it changed, told as a staged run tells it (commands not included).
  for (size_t i = 0; ran && i < plan.targets.size(); ++i) {
    Seen after = Look(plan.targets[i]);
    if (after.exists && (!before[i].exists || after.mode != before[i].mode ||
                         after.content != before[i].content)) {
      report.items.push_back({.kind = before[i].exists ? Item::Kind::kChange : Item::Kind::kCreate,
                              .path = plan.targets[i]});
    }
    Forget(after);
    Forget(before[i]);
  }
  return ran;
}

// One staged run and its install. raced: another writer changed a target
// while it ran, and nothing was installed.
struct Attempt {
  Status status;
  bool raced = false;
  std::string unchecked = {};  // why the check did not judge; empty: it did, or none exists
};

Attempt Stage(const Plan& plan, const cli::RunOptions& options,
              const std::function<Status()>& run, Report& report) {
  Snapshot snapshot = Snapshot::Take(plan.targets);
  std::string why;
  report.check = StateBefore(plan, options, why);
  auto area = Area::Enter(plan.targets);
  if (!area) return {Unstaged(area.error(), plan, options, run, report)};
  Recorder recorder(*area);
  EffectRecorder* before = SetEffectRecorder(&recorder);
  Status ran = RunAndKeepDocument(plan, run);
  SetEffectRecorder(before);
  Result<std::vector<Candidate>> candidates =
      ran ? area->Collect() : Result<std::vector<Candidate>>(std::vector<Candidate>{});
  bool will_check = report.check == CheckState::kUnavailable && why.empty();
  Verdict verdict{.kind = Verdict::Kind::kAccepted};
  if (ran && candidates && will_check) verdict = RunChecker(plan.checker, area->Folder());
  Status left = area->Leave();
  if (!ran) return {ran};
  if (!candidates) return {Fail(candidates.error())};
  Status judged = left;
  if (judged && will_check) judged = Judge(plan, verdict, area->Folder(), report.check, why);
  Attempt attempt;
  if (judged) judged = Unchecked(plan, options, report.check, why, attempt.unchecked);
  if (!judged) {
    Forget(plan.secrets, *candidates);
    return {judged};
  }
  auto steps = Order(std::move(*candidates), recorder.held(), plan.secrets);
  if (!steps) return {Fail(steps.error())};
  report.items = Items(*steps, plan.secrets, options.diff);
  if (!options.Preview()) {
    // Checked with every file prepared, just before the first rename.
    auto unchanged = [&]() -> Status {
      auto changed = snapshot.Changed();
      if (!changed) return {};
      attempt.raced = true;
      return Fail(*changed + ": changed by another writer during the run; nothing changed");
    };
    auto failed = [&plan](const std::string& path, const Error& error) {
      if (!Listed(plan.reported, path)) return;
      Diag(Level::kError, "Failed to write file", {{"path", path}, {"err", error.Text()}});
    };
    attempt.status = Install(*steps, {.program = plan.program,
                                      .secrets = plan.secrets,
                                      .before_renames = unchanged,
                                      .file_failed = failed});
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

Status Run(const Plan& given, const cli::RunOptions& options, const std::function<Status()>& run,
           Report& report) {
  const Plan plan = WithDocument(given, options);
  std::string unused;
  report.check = StateBefore(plan, options, unused);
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
    report.items.clear();
    attempt = Stage(plan, options, run, report);
    if (!attempt.raced) break;
  }
  if (attempt.status && !attempt.unchecked.empty()) {
    Diag(Level::kWarn, "the change was not checked",
         {{"checker", CheckerName(plan)}, {"reason", attempt.unchecked}});
  }
  return attempt.status;
}

Status Run(const Plan& plan, const cli::RunOptions& options, const std::function<Status()>& run) {
  Report report;
  Status st = Run(plan, options, run, report);
  if (st && options.Preview()) {
    return WriteFd(STDOUT_FILENO, kStdoutName, ItemLines(report.items));
  }
  return st;
}

}  // namespace zeq::staging
