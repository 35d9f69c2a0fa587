#include "staging/staging.h"

#include <sys/stat.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <utility>
#include <variant>

#include "core/file.h"
#include "staging/area.h"
#include "staging/checker.h"
#include "staging/udiff.h"
#include "utils/config/config.h"
#include "utils/effects.h"

namespace zeq::staging {
namespace {

// Holds back a staged run's commands, each with the files written before it.
class Recorder : public EffectRecorder {
 public:
  explicit Recorder(const Area& area) : area_(area) {}

  void Record(Effect effect) override {
    std::set<std::string> before;
    if (auto now = area_.Collect(/*content=*/false)) {
      for (const Candidate& c : *now) before.insert(c.path);
    }
    held_.push_back({std::move(effect), std::move(before)});
  }

  struct Held {
    Effect effect;
    std::set<std::string> files_before;
  };
  std::vector<Held>& held() { return held_; }

 private:
  const Area& area_;
  std::vector<Held> held_;
};

// One step of the install, in order: a file (or folder) or a command.
struct FileStep {
  Candidate candidate;
  bool existed = false;
  bool changed = true;  // false: the run rewrites it as it is
  std::string old_content = {};
};
using Step = std::variant<FileStep, Effect>;

std::string Words(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

// The step for a candidate; nothing for a folder that exists. A file the run
// rewrote as it was is still installed, as an unstaged run would have.
Result<std::optional<FileStep>> Compare(Candidate candidate) {
  struct stat st;
  if (::stat(candidate.path.c_str(), &st) != 0) {
    if (errno != ENOENT) return Fail(Error::System("stat", candidate.path, errno));
    return FileStep{.candidate = std::move(candidate)};
  }
  if (candidate.is_dir) return std::nullopt;
  auto old = ReadFile(candidate.path);
  if (!old) return Fail(old.error());
  bool changed = *old != candidate.content || (st.st_mode & 07777) != candidate.mode;
  return FileStep{.candidate = std::move(candidate),
                  .existed = true,
                  .changed = changed,
                  .old_content = std::move(*old)};
}

// The install in order: each command after the files it must follow.
Result<std::vector<Step>> Order(std::vector<Candidate> candidates,
                                std::vector<Recorder::Held>& held) {
  std::vector<Step> steps;
  std::vector<bool> placed(candidates.size(), false);
  auto place = [&](auto&& wanted) -> Status {
    for (size_t i = 0; i < candidates.size(); ++i) {
      if (placed[i] || !wanted(candidates[i])) continue;
      placed[i] = true;
      auto step = Compare(std::move(candidates[i]));
      if (!step) return Fail(step.error());
      if (*step) steps.emplace_back(std::move(**step));
    }
    return {};
  };
  for (Recorder::Held& h : held) {
    if (h.effect.order != EffectOrder::kInRunOrder) continue;
    Status st = place([&](const Candidate& c) { return h.files_before.contains(c.path); });
    if (!st) return Fail(st.error());
    steps.emplace_back(std::move(h.effect));
  }
  if (Status st = place([](const Candidate&) { return true; }); !st) return Fail(st.error());
  for (Recorder::Held& h : held) {
    if (h.effect.order == EffectOrder::kAfterFiles) steps.emplace_back(std::move(h.effect));
  }
  return steps;
}

bool IsSecret(const Plan& plan, const std::string& path) {
  return std::find(plan.secrets.begin(), plan.secrets.end(), path) != plan.secrets.end();
}

Status Print(const Plan& plan, const cli::RunOptions& options, const std::vector<Step>& steps) {
  std::string out;
  for (const Step& step : steps) {
    if (const Effect* effect = std::get_if<Effect>(&step)) {
      out += "run " + Words(effect->words) + "\n";
      continue;
    }
    const FileStep& file = std::get<FileStep>(step);
    if (file.candidate.is_dir || !file.changed) continue;  // a folder comes with its file
    out += (file.existed ? "change " : "create ") + file.candidate.path + "\n";
    if (!options.diff || IsSecret(plan, file.candidate.path)) continue;
    out += UnifiedDiff(file.existed ? "a" + file.candidate.path : "/dev/null",
                       "b" + file.candidate.path, file.old_content, file.candidate.content);
  }
  return WriteFd(STDOUT_FILENO, kStdoutName, out);
}

// New folders first, then every file prepared (written beside its target
// and verified), and only then the renames and commands in order: a full
// disk or a lock held by another writer changes nothing.
Status Install(const Plan& plan, std::vector<Step>& steps) {
  std::vector<std::string> made;
  auto undo = [&made] {
    for (auto it = made.rbegin(); it != made.rend(); ++it) ::rmdir(it->c_str());
  };
  std::vector<std::optional<PreparedFile>> prepared(steps.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    const FileStep* file = std::get_if<FileStep>(&steps[i]);
    if (file == nullptr) continue;
    const Candidate& c = file->candidate;
    if (c.is_dir) {
      if (::mkdir(c.path.c_str(), c.mode) == 0) {
        made.push_back(c.path);
      } else if (errno != EEXIST) {
        Status failed = Fail(Error::System("mkdir", c.path, errno));
        undo();
        return failed;
      }
      continue;
    }
    auto ready = PrepareFile(c.path, c.content, {.perm = c.mode, .secret = IsSecret(plan, c.path)});
    if (!ready) {
      prepared.clear();  // their temporary files go first, then the folders
      undo();
      return Fail(ready.error());
    }
    prepared[i].emplace(std::move(*ready));
  }
  for (size_t i = 0; i < steps.size(); ++i) {
    if (Effect* effect = std::get_if<Effect>(&steps[i])) {
      if (Status st = effect->act(); !st) return st;
    } else if (prepared[i]) {
      if (Status st = prepared[i]->Commit(); !st) return st;
    }
  }
  return {};
}

// Wipes the secrets' old and new content from memory once they are written.
void Forget(const Plan& plan, std::vector<Step>& steps) {
  for (Step& step : steps) {
    FileStep* file = std::get_if<FileStep>(&step);
    if (file == nullptr || !IsSecret(plan, file->candidate.path)) continue;
    ::explicit_bzero(file->candidate.content.data(), file->candidate.content.size());
    ::explicit_bzero(file->old_content.data(), file->old_content.size());
  }
}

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
  Status done = options.Preview() ? Print(plan, options, *steps) : Install(plan, *steps);
  Forget(plan, *steps);
  return done;
}

}  // namespace zeq::staging
