/*
 * Pairs each held command with the paths collected at the moment it arrives.
 */
#include "staging/recorder.h"

#include <utility>

namespace zeq::staging {

void Recorder::Record(Effect effect) {
  std::set<std::string> before;
  // A failed listing leaves the set empty; the command is still held.
  if (auto now = area_.Collect(/*content=*/false)) {
    for (const Candidate& c : *now) before.insert(c.path);
  }
  held_.push_back({std::move(effect), std::move(before)});
}

}  // namespace zeq::staging
