#include "staging/install.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <set>
#include <variant>

#include "core/file.h"
#include "staging/journal_io.h"
#include "utils/config/config.h"

namespace zeq::staging {
namespace {

// The folders the install made, removed again (the last first) when it
// stops before its renames.
class NewFolders {
 public:
  explicit NewFolders(Disk& disk) : disk_(disk) {}
  // Makes path unless it exists; true when it made it.
  Result<bool> Make(const std::string& path, mode_t mode) {
    if (disk_.Mkdir(path.c_str(), mode) == 0) {
      made_.push_back(path);
      return true;
    }
    if (errno == EEXIST) return false;
    return Fail(Error::System("mkdir", path, errno));
  }
  void Undo() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) (void)disk_.Rmdir(it->c_str());
    made_.clear();
  }

 private:
  Disk& disk_;
  std::vector<std::string> made_;
};

// The install planned: the journal, and by step the file it replaces.
struct Planned {
  Journal journal;
  std::vector<std::string> targets;  // empty for a command or a folder

  // One file and nothing else: its rename alone is all or nothing, so it
  // needs no journal, and its temporary file's name need not outlast a
  // power loss before the rename (the next start removes a leftover).
  bool Lone() const {
    return journal.entries.size() == 1 && std::holds_alternative<JournalFile>(journal.entries.front());
  }
};

// The file a replacement of path writes: a secret's own path, never
// followed; else the file its links name.
Result<std::string> Replaced(Disk& disk, const std::string& path, bool secret) {
  if (secret) return path;
  return LinkTarget(path, disk);
}

Result<Planned> Plan(const std::vector<Step>& steps, const InstallContext& context) {
  Planned plan{.journal = {}, .targets = std::vector<std::string>(steps.size())};
  for (size_t i = 0; i < steps.size(); ++i) {
    if (const Effect* effect = std::get_if<Effect>(&steps[i])) {
      plan.journal.entries.push_back(JournalCommand{effect->words});
      continue;
    }
    const Candidate& c = std::get<FileStep>(steps[i]).candidate;
    if (c.is_dir) {
      // Only a folder that is not there yet is the install's to take back.
      struct stat st;
      if (context.disk->Stat(c.path.c_str(), &st) != 0) plan.journal.entries.push_back(JournalFolder{c.path});
      continue;
    }
    auto target = Replaced(*context.disk, c.path, Listed(context.secrets, c.path));
    if (!target) return Fail(target.error());
    plan.journal.entries.push_back(JournalFile{*target, *target + std::string(kTempSuffix), Md5Hex(c.content)});
    plan.targets[i] = std::move(*target);
  }
  return plan;
}

// Every folder made and every file written beside its target, flushed
// with the folders that name them, so that they outlast a power loss and
// the committed journal never names what is not there. A lone file has no
// journal: its folder is flushed once, after its rename.
Status PrepareAll(const std::vector<Step>& steps, const InstallContext& context, const Planned& plan,
                  NewFolders& folders, std::vector<std::optional<PreparedFile>>& prepared) {
  std::set<std::string> to_flush;
  for (size_t i = 0; i < steps.size(); ++i) {
    const FileStep* file = std::get_if<FileStep>(&steps[i]);
    if (file == nullptr) continue;
    const Candidate& c = file->candidate;
    if (c.is_dir) {
      auto made = folders.Make(c.path, c.mode);
      if (!made) return Fail(made.error());
      if (*made) to_flush.insert(DirName(c.path));
      continue;
    }
    auto ready = PrepareFile(c.path, c.content, {.perm = c.mode, .secret = Listed(context.secrets, c.path)},
                             *context.disk);
    if (!ready) {
      if (context.file_failed) context.file_failed(c.path, ready.error());
      return Fail(ready.error());
    }
    prepared[i].emplace(std::move(*ready));
    if (!plan.Lone()) to_flush.insert(DirName(plan.targets[i]));
  }
  for (const std::string& folder : to_flush) {
    if (Status st = SyncFolder(*context.disk, folder); !st) return st;
  }
  return {};
}

Status RunSteps(std::vector<Step>& steps, std::vector<std::optional<PreparedFile>>& prepared,
                const InstallContext& context) {
  for (size_t i = 0; i < steps.size(); ++i) {
    if (Effect* effect = std::get_if<Effect>(&steps[i])) {
      if (Status st = effect->act(); !st) return st;
    } else if (prepared[i]) {
      Status st = prepared[i]->Commit();
      if (st) continue;
      if (context.file_failed) context.file_failed(std::get<FileStep>(steps[i]).candidate.path, st.error());
      return st;
    }
  }
  return {};
}

}  // namespace

Status Install(std::vector<Step>& steps, const InstallContext& context) {
  Disk& disk = *context.disk;
  auto plan = Plan(steps, context);
  if (!plan) return Fail(plan.error());
  const bool journaled = !plan->Lone();
  if (journaled) {
    if (Status st = WriteJournal(disk, context.state_dir, context.program, plan->journal); !st) return st;
  }
  NewFolders folders(disk);
  std::vector<std::optional<PreparedFile>> prepared(steps.size());
  Status st = PrepareAll(steps, context, *plan, folders, prepared);
  if (st && context.before_renames) st = context.before_renames();
  if (st && journaled) {
    plan->journal.committed = true;
    st = WriteJournal(disk, context.state_dir, context.program, plan->journal);
  }
  if (!st) {
    prepared.clear();  // their temporary files go first, then the folders, then the journal
    folders.Undo();
    if (journaled) (void)RemoveJournal(disk, context.state_dir, context.program);
    return st;
  }
  Status done = RunSteps(steps, prepared, context);
  if (!journaled) return done;
  // Gone before the temporary files of steps not reached, which the
  // journal would otherwise name.
  Status removed = RemoveJournal(disk, context.state_dir, context.program);
  if (!done) return done;
  return removed;
}

}  // namespace zeq::staging
