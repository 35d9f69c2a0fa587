/*
 * Records lstat and stat results for each target and later compares fresh ones with them, reading
 * no file content. Take must come before the work during which Changed is to notice other writers.
 */
#include "staging/snapshot.h"

namespace zeq::staging {
namespace {

// Access time is left out because a mere read may move it; ctime reveals a write whose mtime was
// set back.
bool SameStat(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode &&
         a.st_uid == b.st_uid && a.st_gid == b.st_gid && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

Snapshot Snapshot::Take(const std::vector<std::string>& targets) {
  Snapshot snapshot;
  for (const std::string& target : targets) snapshot.seen_.push_back(Look(target));
  return snapshot;
}

std::optional<std::string> Snapshot::Changed() const {
  for (const Seen& then : seen_) {
    if (!Same(then, Look(then.path))) return then.path;
  }
  return std::nullopt;
}

Snapshot::Seen Snapshot::Look(const std::string& path) {
  Seen seen{.path = path};
  // A dangling link gives link_exists true and file_exists false.
  seen.link_exists = ::lstat(path.c_str(), &seen.link) == 0;
  seen.file_exists = ::stat(path.c_str(), &seen.file) == 0;
  return seen;
}

bool Snapshot::Same(const Seen& a, const Seen& b) {
  // The flags come first, since a failed call leaves no stat worth comparing; two absent targets
  // are the same.
  if (a.link_exists != b.link_exists || a.file_exists != b.file_exists) return false;
  if (a.link_exists && !SameStat(a.link, b.link)) return false;
  return !a.file_exists || SameStat(a.file, b.file);
}

}  // namespace zeq::staging
