// Tests: staging/journal_test.cc, staging/install_test.cc
//
// The journal's text and its place on disk; recover.cc reads it back.
#include "staging/journal.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "core/file.h"
#include "staging/journal_io.h"
#include "utils/config/config.h"

namespace zeq::staging {
namespace {

// The encoder writes these lines and the decoder matches them byte for byte, line feed included,
// so a journal whose first line differs at all is refused before any record is read.
constexpr std::string_view kHeader = "zeq-cfg journal 1\n";
constexpr std::string_view kPreparing = "preparing\n";
constexpr std::string_view kCommitted = "committed\n";
constexpr size_t kMd5Digits = 32;
// No path or word of an install comes near this; a larger length is damage.
constexpr size_t kMaxField = 1 << 20;

// Reads a journal's text front to back.
class Cursor {
 public:
  // The cursor views the caller's text, which must outlive it; Text() copies what it returns, so a
  // decoded Journal does not depend on that text.
  explicit Cursor(std::string_view text) : rest_(text) {}

  // Moves past word only on a full match, so a caller can try one keyword after another at the
  // same place.
  bool Literal(std::string_view word) {
    if (!rest_.starts_with(word)) return false;
    rest_.remove_prefix(word.size());
    return true;
  }
  // Plain decimal with one spelling for each value: "0" and "12" pass, while "012", a sign, or a
  // number too large for size_t fails. The cursor stays put on failure.
  Result<size_t> Number() {
    size_t n = 0;
    auto [end, ec] = std::from_chars(rest_.data(), rest_.data() + rest_.size(), n);
    size_t digits = static_cast<size_t>(end - rest_.data());
    if (ec != std::errc() || digits == 0 || (digits > 1 && rest_[0] == '0')) {
      return Fail("a number is missing");
    }
    rest_.remove_prefix(digits);
    return n;
  }
  Result<std::string> Text() {
    auto size = Number();
    if (!size) return Fail(size.error());
    // The size is checked against what is left before the copy, because substr would quietly
    // return a shorter text. "5:a b c" yields "a b c", "0:" an empty text, and "9:abc" fails.
    if (!Literal(":") || *size > kMaxField || *size > rest_.size()) return Fail("a text is cut short");
    std::string text(rest_.substr(0, *size));
    rest_.remove_prefix(*size);
    return text;
  }
  // May return fewer than n bytes near the end of the text, so the caller has to check the length,
  // as IsMd5 does for a digest.
  std::string_view Take(size_t n) {
    std::string_view taken = rest_.substr(0, n);
    rest_.remove_prefix(taken.size());
    return taken;
  }
  bool AtEnd() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

bool IsMd5(std::string_view digest) {
  return digest.size() == kMd5Digits && std::all_of(digest.begin(), digest.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// A length-prefixed text can carry a NUL, but a C string ends there, so a path holding one would
// name a different file in a system call.
bool HasNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// DecodeJournal has already consumed the keyword and its space, so each record decoder starts at
// the first length or count and must consume the closing line feed.
Result<JournalEntry> DecodeFolder(Cursor& in) {
  auto path = in.Text();
  if (!path || !in.Literal("\n")) return Fail("a folder record is cut short");
  if (!path->starts_with('/') || HasNul(*path)) return Fail("a folder is no absolute path");
  return JournalFolder{std::move(*path)};
}

Result<JournalEntry> DecodeFile(Cursor& in) {
  JournalFile file;
  auto target = in.Text();
  if (!target || !in.Literal(" ")) return Fail("a file record is cut short");
  auto tmp = in.Text();
  if (!tmp || !in.Literal(" ")) return Fail("a file record is cut short");
  file.target = std::move(*target);
  file.tmp = std::move(*tmp);
  // The digest has a fixed width and so no length prefix; one cut short either swallows the line
  // feed, failing the next check, or fails IsMd5.
  file.md5 = std::string(in.Take(kMd5Digits));
  if (!in.Literal("\n")) return Fail("a file record is cut short");
  if (!file.target.starts_with('/') || HasNul(file.target)) return Fail("a target is no absolute path");
  // Only the target's own temporary file may ever be renamed over it.
  if (file.tmp != file.target + std::string(kTempSuffix)) return Fail("a temporary file is not its target's");
  if (!IsMd5(file.md5)) return Fail("a digest is no MD5");
  return file;
}

Result<JournalEntry> DecodeCommand(Cursor& in) {
  auto count = in.Number();
  // The count only bounds the loop and reserves no memory, so a count larger than the words
  // present fails at the first missing one.
  if (!count || *count == 0 || *count > kMaxField) return Fail("a command has no words");
  JournalCommand command;
  for (size_t i = 0; i < *count; ++i) {
    if (!in.Literal(" ")) return Fail("a command is cut short");
    auto word = in.Text();
    if (!word) return Fail("a command is cut short");
    if (HasNul(*word)) return Fail("a word holds a NUL");
    command.words.push_back(std::move(*word));
  }
  // Later words may be empty, since an empty argument is legitimate, but the first names the
  // program. It exists because a count of zero was refused above.
  if (command.words.front().empty()) return Fail("a command has no name");
  if (!in.Literal("\n")) return Fail("a command is cut short");
  return command;
}

// The folder, made 0755 whatever the umask when missing, and its parent
// flushed so that it stays.
Status EnsureFolder(Disk& disk, const std::string& dir) {
  constexpr mode_t kMode = 0755;
  if (disk.Mkdir(dir.c_str(), kMode) != 0) {
    // A folder that is already there keeps its mode and is not flushed again. Only one level is
    // made, so the parent must exist.
    if (errno == EEXIST) return {};
    return Fail(Error::System("mkdir", dir, errno));
  }
  auto fd = OpenFile(dir, O_RDONLY | O_DIRECTORY, 0, disk);
  if (!fd) return Fail(fd.error());
  // mkdir applies the umask, so under 077 the folder would start as 0700; fchmod sets the full
  // mode.
  if (disk.Fchmod(fd->Get(), kMode) != 0) return Fail(Error::System("chmod", dir, errno));
  return SyncFolder(disk, DirName(dir));
}

Status WriteWhole(Disk& disk, const std::string& path, std::string_view text) {
  // A leftover from an interrupted write would make the O_EXCL open below fail, so it goes first;
  // finding none is the normal case.
  if (disk.Unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(Error::System("unlink", path, errno));
  // Root's alone: it names the files of secrets and digests their content.
  auto fd = OpenFile(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600, disk);
  if (!fd) return Fail(fd.error());
  if (Status st = WriteFd(fd->Get(), path, text, disk); !st) return st;
  // Flushed before the caller renames it; otherwise a power loss could leave the journal's name on
  // incomplete content.
  if (disk.Fsync(fd->Get()) != 0) return Fail(Error::System("sync", path, errno));
  if (int err = fd->Close(); err != 0) return Fail(Error::System("close", path, err));
  return {};
}

}  // namespace

// Creating, renaming or removing a file changes its folder's entries, which flushing the file
// itself does not make durable.
Status SyncFolder(Disk& disk, std::string_view dir) {
  auto fd = OpenFile(dir, O_RDONLY | O_DIRECTORY, 0, disk);
  if (!fd) return Fail(fd.error());
  if (disk.Fsync(fd->Get()) != 0) return Fail(Error::System("sync", dir, errno));
  return {};
}

std::string JournalPath(std::string_view state_dir, std::string_view program) {
  return std::string(state_dir) + "/" + std::string(program) + std::string(kJournalSuffix);
}

// Built by appending pieces: GCC 12 at -O3 misreads "literal" + a
// temporary string as an overlapping copy (-Wrestrict).
std::string EncodeJournal(const Journal& journal) {
  std::string text(kHeader);
  text += journal.committed ? kCommitted : kPreparing;
  // Each field brings its own leading space, and its length counts bytes: the words first and one
  // give "run 2 5:first 3:one".
  auto field = [&text](std::string_view value) {
    text += ' ';
    text += std::to_string(value.size());
    text += ':';
    text += value;
  };
  for (const JournalEntry& entry : journal.entries) {
    if (const auto* folder = std::get_if<JournalFolder>(&entry)) {
      text += "folder";
      field(folder->path);
    } else if (const auto* file = std::get_if<JournalFile>(&entry)) {
      text += "file";
      field(file->target);
      field(file->tmp);
      text += ' ';
      text += file->md5;
    } else {
      const auto& words = std::get<JournalCommand>(entry).words;
      text += "run ";
      text += std::to_string(words.size());
      for (const std::string& word : words) field(word);
    }
    text += '\n';
  }
  // The closing count lets the decoder notice whole lines that went missing, which would leave
  // every remaining record well formed.
  text += "end ";
  text += std::to_string(journal.entries.size());
  text += '\n';
  return text;
}

Result<Journal> DecodeJournal(std::string_view text) {
  Cursor in(text);
  if (!in.Literal(kHeader)) return Fail("not a journal of this version");
  Journal journal;
  if (in.Literal(kCommitted)) {
    journal.committed = true;
  } else if (!in.Literal(kPreparing)) {
    return Fail("neither preparing nor committed");
  }
  for (;;) {
    // Numbered from 1 and built before decoding, so an error names the record being read: after
    // two good records it says "record 3: ".
    std::string record = "record " + std::to_string(journal.entries.size() + 1) + ": ";
    Result<JournalEntry> entry;
    if (in.Literal("folder ")) {
      entry = DecodeFolder(in);
    } else if (in.Literal("file ")) {
      entry = DecodeFile(in);
    } else if (in.Literal("run ")) {
      entry = DecodeCommand(in);
    } else if (in.Literal("end ")) {
      break;
    } else {
      // Text that stops before its end line also lands here, as nothing left matches any keyword.
      return Fail(record + "neither a folder, a file, a command nor the end");
    }
    if (!entry) return Fail(record + entry.error().Text());
    journal.entries.push_back(std::move(*entry));
  }
  auto count = in.Number();
  // Nothing may follow the end line, so a journal with extra bytes after it is refused too.
  if (!count || !in.Literal("\n") || !in.AtEnd()) return Fail("the end is damaged");
  if (*count != journal.entries.size()) return Fail("the end counts another number of records");
  return journal;
}

Status WriteJournal(Disk& disk, std::string_view state_dir, std::string_view program,
                    const Journal& journal) {
  // The new version sits in the same folder, so the rename stays within one file system and
  // replaces the old journal in one step: a reader finds either the preparing or the committed
  // version, whole.
  const std::string path = JournalPath(state_dir, program), fresh = path + ".new";
  Status st = EnsureFolder(disk, std::string(state_dir));
  if (st) st = WriteWhole(disk, fresh, EncodeJournal(journal));
  if (!st) {
    (void)disk.Unlink(fresh.c_str());
    return st;
  }
  if (disk.Rename(fresh.c_str(), path.c_str()) != 0) {
    // The error is built before the unlink, which may overwrite errno.
    st = Fail(Error::Rename(fresh, path, errno));
    (void)disk.Unlink(fresh.c_str());
    return st;
  }
  // By now the rename has replaced the earlier version, so a failed flush ends with no journal
  // rather than the old one, and the flush's error is what the caller gets.
  st = SyncFolder(disk, state_dir);
  // An install that goes no further must leave no journal naming it.
  if (!st) (void)disk.Unlink(path.c_str());
  return st;
}

Status RemoveJournal(Disk& disk, std::string_view state_dir, std::string_view program) {
  const std::string path = JournalPath(state_dir, program);
  // A journal that is already gone counts as an error here. Install ignores the result when it
  // backs out, since a failed WriteJournal may have removed it.
  if (disk.Unlink(path.c_str()) != 0) return Fail(Error::System("unlink", path, errno));
  // Without this flush a power loss could bring the removed journal back, and the next recovery
  // would act on a finished install.
  return SyncFolder(disk, state_dir);
}

}  // namespace zeq::staging
