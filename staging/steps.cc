#include "staging/steps.h"

#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <utility>

#include "core/file.h"
#include "utils/config/config.h"

namespace zeq::staging {
namespace {

// The step for a candidate; nothing for a folder that exists. A file the run
// rewrote as it was is still installed, as an unstaged run would have.
Result<std::optional<FileStep>> Compare(Candidate& candidate) {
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

// The live file a candidate replaces: where a run's sed -i replaced a link
// in its staged copy, the install replaces the file the live link names, so
// that is the path it goes by. Two candidates for one file (written through
// the link, then edited at the link) leave the later one, the link's: once
// the staged link was a file, every later write went there.
Status FollowLinks(std::vector<Candidate>& candidates, std::vector<std::string>& written_as) {
  written_as.clear();
  for (Candidate& c : candidates) {
    written_as.push_back(c.path);
    struct stat st;
    if (c.is_dir || ::lstat(c.path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    auto named = LinkTarget(c.path);
    if (!named) return Fail(named.error());
    c.path = *named;
  }
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (written_as[i] == candidates[i].path) continue;
    for (size_t j = 0; j < candidates.size(); ++j) {
      if (j != i && written_as[j] == candidates[i].path) candidates[j].path.clear();
    }
  }
  for (size_t i = candidates.size(); i-- > 0;) {
    if (!candidates[i].path.empty()) continue;
    candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(i));
    written_as.erase(written_as.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return {};
}

}  // namespace

std::string Words(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

bool Listed(const std::vector<std::string>& paths, const std::string& path) {
  return std::find(paths.begin(), paths.end(), path) != paths.end();
}

Result<std::vector<Step>> Order(std::vector<Candidate> candidates,
                                std::vector<Recorder::Held>& held,
                                const std::vector<std::string>& secrets) {
  std::vector<Step> steps;
  // A failure drops the steps and the candidates: their secrets go first.
  auto failed = [&](const Error& error) {
    Forget(secrets, steps);
    Forget(secrets, candidates);
    return Fail(error);
  };
  std::vector<std::string> written_as;
  if (Status st = FollowLinks(candidates, written_as); !st) return failed(st.error());
  std::vector<bool> placed(candidates.size(), false);
  std::set<std::string> changed;  // the files that change, as the run wrote them
  auto place = [&](auto&& wanted) -> Status {
    for (size_t i = 0; i < candidates.size(); ++i) {
      if (placed[i] || !wanted(written_as[i])) continue;
      placed[i] = true;
      auto step = Compare(candidates[i]);
      if (!step) return Fail(step.error());
      if (!*step) continue;
      if ((*step)->changed) changed.insert(written_as[i]);
      steps.emplace_back(std::move(**step));
    }
    return {};
  };
  // A command follows files: it runs (and a preview lists it) only when one
  // of them changes, so that a run repeating the last one does nothing.
  auto follows_a_change = [&](const std::set<std::string>& files) {
    return std::ranges::any_of(files, [&](const std::string& f) { return changed.contains(f); });
  };
  for (Recorder::Held& h : held) {
    if (h.effect.order != EffectOrder::kInRunOrder) continue;
    Status st = place([&](const std::string& path) { return h.files_before.contains(path); });
    if (!st) return failed(st.error());
    if (follows_a_change(h.files_before)) steps.emplace_back(std::move(h.effect));
  }
  if (Status st = place([](const std::string&) { return true; }); !st) return failed(st.error());
  for (Recorder::Held& h : held) {
    if (h.effect.order == EffectOrder::kAfterFiles && !changed.empty()) {
      steps.emplace_back(std::move(h.effect));
    }
  }
  return steps;
}

void Forget(const std::vector<std::string>& secrets, std::vector<Candidate>& candidates) {
  for (Candidate& c : candidates) {
    if (Listed(secrets, c.path)) ::explicit_bzero(c.content.data(), c.content.size());
  }
}

void Forget(const std::vector<std::string>& secrets, std::vector<Step>& steps) {
  for (Step& step : steps) {
    FileStep* file = std::get_if<FileStep>(&step);
    if (file == nullptr || !Listed(secrets, file->candidate.path)) continue;
    ::explicit_bzero(file->candidate.content.data(), file->candidate.content.size());
    ::explicit_bzero(file->old_content.data(), file->old_content.size());
  }
}

}  // namespace zeq::staging
