#include "staging/install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "utils/config/config.h"

namespace zeq::staging {

Status Install(const std::vector<std::string>& secrets, std::vector<Step>& steps) {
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
    auto ready =
        PrepareFile(c.path, c.content, {.perm = c.mode, .secret = IsSecret(secrets, c.path)});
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

}  // namespace zeq::staging
