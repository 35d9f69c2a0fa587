// Tests: staging/staging_test.cc
//
// Commands whose effects reach beyond the files a run writes: a service
// restart, another tool's edit of its own file. A program runs them through
// RunEffect, never directly, so that a staged run (staging/staging.h) can
// hold them back until every file is installed, or name them in a preview
// without running them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/error.h"

namespace zeq {

// When a held-back command runs among the installs.
enum class EffectOrder {
  kAfterFiles,  // once every file of the run is installed
  kInRunOrder,  // once the files written before it are, before the others
};

struct Effect {
  std::vector<std::string> words;  // the command as a user would type it
  EffectOrder order = EffectOrder::kAfterFiles;
  std::function<Status()> act;     // runs it, as the program would have
};

// Takes the commands of a staged run instead of running them.
class EffectRecorder {
 public:
  virtual ~EffectRecorder() = default;
  virtual void Record(Effect effect) = 0;
};

// Runs effect.act now, or hands the effect to the recorder in place, which
// then answers for it: success.
Status RunEffect(Effect effect);

// Installs (or, with nullptr, removes) the recorder; returns the one before.
EffectRecorder* SetEffectRecorder(EffectRecorder* recorder);

}  // namespace zeq
