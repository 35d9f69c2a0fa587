// Tests: staging/journal_test.cc, zeq_cfg/crash_test.cc
//
// Recovery of an interrupted install (staging/journal.h).
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "core/file.h"
#include "core/log.h"
#include "staging/journal.h"
#include "staging/journal_io.h"
#include "utils/config/config.h"
#include "utils/config/md5.h"
#include "utils/utils.h"

namespace zeq::staging {
namespace {

Result<std::string> Digest(Disk& disk, int fd, std::string_view path) {
  Md5 md5;
  Status read = ReadChunks(fd, path, [&](std::string_view chunk) { md5.Update(chunk); }, disk);
  if (!read) return Fail(read.error());
  return md5.HexDigest();
}

// Whether the file at path holds the content of digest md5; no file holds
// nothing.
Result<bool> Holds(Disk& disk, const std::string& path, const std::string& md5) {
  auto fd = OpenRegular(path, O_RDONLY, 0, Links::kRefuse, disk);
  if (!fd) {
    if (fd.error().Errno() == ENOENT) return false;
    return Fail(fd.error());
  }
  auto digest = Digest(disk, fd->Get(), path);
  if (!digest) return Fail(digest.error());
  return *digest == md5;
}

// The temporary file at tmp, opened and locked: nothing when there is none.
// Locked, no other writer can be filling it, and it is still the file of
// that name.
Result<std::optional<UniqueFd>> LockTemporary(Disk& disk, const std::string& tmp) {
  auto fd = OpenRegular(tmp, O_RDWR, 0, Links::kRefuse, disk);
  if (!fd) {
    if (fd.error().Errno() == ENOENT) return std::optional<UniqueFd>();
    return Fail(fd.error());
  }
  if (Status st = fdLock(disk, fd->Get()); !st) return Fail(Error::Wrap(tmp, st.error()));
  struct stat held, named;
  if (disk.Fstat(fd->Get(), &held) != 0 || disk.Lstat(tmp.c_str(), &named) != 0 ||
      held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
    return Fail(Error(tmp + ": replaced while it was being locked"));
  }
  if (held.st_nlink != 1) return Fail(Error("open " + tmp + ": " + std::string(kHardLinked)));
  return std::optional<UniqueFd>(std::move(*fd));
}

// Brings one file of the journal to its new content.
Status Settle(Disk& disk, const JournalFile& file) {
  auto locked = LockTemporary(disk, file.tmp);
  if (!locked) return Fail(locked.error());
  std::optional<std::string> digest;
  if (*locked) {
    auto got = Digest(disk, (*locked)->Get(), file.tmp);
    if (!got) return Fail(got.error());
    digest = *got;
  }
  if (digest == file.md5) {
    if (disk.Rename(file.tmp.c_str(), file.target.c_str()) != 0) {
      return Fail(Error::Rename(file.tmp, file.target, errno));
    }
    return SyncFolder(disk, DirName(file.target));
  }
  auto done = Holds(disk, file.target, file.md5);
  if (!done) return Fail(done.error());
  if (!*done) return Fail(Error(file.target + ": neither it nor its temporary file holds the new content"));
  // Renamed already; what is beside it is a leftover of some later write.
  if (*locked && disk.Unlink(file.tmp.c_str()) != 0) return Fail(Error::System("unlink", file.tmp, errno));
  return {};
}

void RunAgain(const std::string& journal, const std::vector<std::string>& words) {
  CommandOutcome ran = ShellExec(words.front(), {words.begin() + 1, words.end()});
  if (ran.status) return;
  std::string command;
  for (const std::string& word : words) command += (command.empty() ? "" : " ") + word;
  Diag(Level::kError, "recovery command failed",
       {{"journal", journal}, {"command", command}, {"err", ran.status.error().Text()}});
}

Status Complete(Disk& disk, const std::string& journal, const std::vector<JournalEntry>& entries) {
  for (const JournalEntry& entry : entries) {
    if (const auto* file = std::get_if<JournalFile>(&entry)) {
      if (Status st = Settle(disk, *file); !st) return st;
    }
  }
  for (const JournalEntry& entry : entries) {
    if (const auto* command = std::get_if<JournalCommand>(&entry)) RunAgain(journal, command->words);
  }
  return {};
}

// A temporary file left by a writer that stopped before its rename decides
// nothing; one that is locked is another writer's, at work now.
void RemoveUnlocked(Disk& disk, const std::string& tmp) {
  auto locked = LockTemporary(disk, tmp);
  if (!locked || !*locked) return;
  if (disk.Unlink(tmp.c_str()) != 0) {
    Diag(Level::kWarn, "remove file failed", {{"err", Error::System("unlink", tmp, errno).Text()}});
  }
}

// Undoes an install that stopped before its point of no return: what it
// prepared goes, and so do its new folders once empty (the last made
// first). Whatever stays decides nothing.
void Undo(Disk& disk, const std::vector<JournalEntry>& entries) {
  for (const JournalEntry& entry : entries) {
    if (const auto* file = std::get_if<JournalFile>(&entry)) RemoveUnlocked(disk, file->tmp);
  }
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (const auto* folder = std::get_if<JournalFolder>(&*it)) (void)disk.Rmdir(folder->path.c_str());
  }
}

}  // namespace

Status Recover(std::string_view program, const std::vector<std::string>& targets, Disk& disk,
               std::string state_dir) {
  const std::string journal = JournalPath(state_dir, program);
  auto text = ReadFile(journal, disk);
  if (!text && text.error().Errno() == ENOENT) {
    for (const std::string& target : targets) {
      if (auto at = LinkTarget(target, disk)) RemoveUnlocked(disk, *at + std::string(kTempSuffix));
    }
    (void)disk.Unlink((journal + ".new").c_str());  // a journal never completed
    return {};
  }
  auto named = [&](const Error& err) { return Fail(Error::Wrap("journal " + journal, err)); };
  if (!text) return Fail(text.error());
  auto read = DecodeJournal(*text);
  if (!read) return named(read.error());
  if (read->committed) {
    if (Status st = Complete(disk, journal, read->entries); !st) return named(st.error());
  } else {
    Undo(disk, read->entries);
  }
  return RemoveJournal(disk, state_dir, program);
}

Status RecoverAll(Disk& disk, std::string state_dir) {
  std::vector<std::string> names;
  if (disk.ListDir(state_dir.c_str(), &names) != 0) {
    if (errno == ENOENT) return {};
    return Fail(Error::System("open", state_dir, errno));
  }
  std::sort(names.begin(), names.end());
  Status first;
  for (const std::string& name : names) {
    if (name.size() <= kJournalSuffix.size() || !name.ends_with(kJournalSuffix)) continue;
    std::string_view program(name.data(), name.size() - kJournalSuffix.size());
    Status st = Recover(program, {}, disk, state_dir);
    if (st) continue;
    if (first) {
      first = st;
    } else {
      Diag(Level::kError, "recovery failed", {{"err", st.error().Text()}});
    }
  }
  return first;
}

}  // namespace zeq::staging
