// Tests: staging/journal_test.cc, staging/install_test.cc, zeq_cfg/crash_test.cc
//
// The install journal, which makes an install all or nothing across a kill
// or a power loss. Before it makes a folder or writes a file, the install
// writes <state folder>/<program>.journal marked "preparing"; once every
// file is written and flushed beside its target, it writes it again marked
// "committed" and only then renames its first file; it removes the journal
// after its last step. Each version is written whole beside the journal and
// renamed over it, flushed with its folder. Recovery reads it back:
// committed, the install had its whole new set on disk and is completed;
// preparing, it had not, and its temporary files and new folders go, so
// the old set stays. An install of one file and nothing else has none
// (staging/install.h).
//
// The journal lists the install's steps in order, one record a line, each
// text length-prefixed ("<bytes>:<text>") so that any byte, a line feed
// included, may stand in a path or a word:
//   zeq-cfg journal 1
//   preparing | committed
//   folder <new folder>
//   file <target after links> <its temporary file> <MD5 of the new content>
//   run <word count> <word>...
//   end <record count>
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/disk.h"
#include "core/error.h"

namespace zeq::staging {

// Where the journals live; the programs pass this one.
inline constexpr std::string_view kStateDir = "/var/lib/zeq-cfg";
inline constexpr std::string_view kJournalSuffix = ".journal";

struct JournalFolder {
  std::string path;  // a folder the install makes
  bool operator==(const JournalFolder&) const = default;
};
struct JournalFile {
  std::string target;  // the file renamed over, after links
  std::string tmp;     // the prepared file: target + ".config_tmp"
  std::string md5;     // of the new content, 32 lower-case hexadecimal digits
  bool operator==(const JournalFile&) const = default;
};
struct JournalCommand {
  std::vector<std::string> words;  // the argument vector
  bool operator==(const JournalCommand&) const = default;
};
using JournalEntry = std::variant<JournalFolder, JournalFile, JournalCommand>;

struct Journal {
  bool committed = false;  // every file prepared: the install goes forward
  std::vector<JournalEntry> entries = {};
  bool operator==(const Journal&) const = default;
};

std::string JournalPath(std::string_view state_dir, std::string_view program);

std::string EncodeJournal(const Journal& journal);
// A journal's text read back; an error says what makes no sense.
Result<Journal> DecodeJournal(std::string_view text);

// Writes the journal whole: beside it first, flushed, then renamed into
// place and its folder flushed. Makes the state folder (0755) when missing.
// A failure leaves the journal that was there before, or none.
Status WriteJournal(Disk& disk, std::string_view state_dir, std::string_view program,
                    const Journal& journal);
// Removes the journal and flushes its folder.
Status RemoveJournal(Disk& disk, std::string_view state_dir, std::string_view program);

// Ends an interrupted install of program. Committed: each temporary file
// still holding its new content is renamed over its target (a target
// holding it already is done), then the journal's commands run again in
// order through the command runner (a failing one is an ERROR diagnostic,
// and recovery goes on). Preparing: its unlocked temporary files and its
// new folders, when empty, are removed. Then the journal is removed. A
// journal that cannot be read or makes no sense, or a file neither at its
// target nor beside it, is an error naming the journal, which stays.
// Without a journal, the unlocked temporary files of targets (beside the
// files their links name) are removed. A temporary file another writer
// holds locked is never removed.
Status Recover(std::string_view program, const std::vector<std::string>& targets,
               Disk& disk = RealDisk(), std::string state_dir = std::string(kStateDir));

// Recovers every journal in the state folder (none when it is missing); the
// first failure is returned, after every journal was tried.
Status RecoverAll(Disk& disk = RealDisk(), std::string state_dir = std::string(kStateDir));

}  // namespace zeq::staging
