/*
 * Turns the install's steps into text in one pass, keeping their order; a file's diff follows its
 * line unless its path is listed in secrets.
 */
#include "staging/preview.h"

#include "staging/udiff.h"

namespace zeq::staging {

std::string Preview(const std::vector<Step>& steps, const std::vector<std::string>& secrets,
                    bool diff) {
  std::string out;
  for (const Step& step : steps) {
    if (const Effect* effect = std::get_if<Effect>(&step)) {
      out += "run " + Words(effect->words) + "\n";
      continue;
    }
    const FileStep& file = std::get<FileStep>(step);
    if (file.candidate.is_dir || !file.changed) continue;  // a folder comes with its file
    out += (file.existed ? "change " : "create ") + file.candidate.path + "\n";
    if (!diff || Listed(secrets, file.candidate.path)) continue;
    // The prefix joins the path directly: /etc/x is shown as a/etc/x and b/etc/x, and a new file
    // is compared with /dev/null.
    out += UnifiedDiff(file.existed ? "a" + file.candidate.path : "/dev/null",
                       "b" + file.candidate.path, file.old_content, file.candidate.content);
  }
  return out;
}

}  // namespace zeq::staging
