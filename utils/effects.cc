/*
 * Runs a command's act at once, or hands the command over unrun while a recorder is in place.
 */
#include "utils/effects.h"

#include <utility>

namespace zeq {
namespace {

EffectRecorder* g_recorder = nullptr;

}  // namespace

Status RunEffect(Effect effect) {
  if (g_recorder == nullptr) return effect.act();
  g_recorder->Record(std::move(effect));
  return {};
}

EffectRecorder* SetEffectRecorder(EffectRecorder* recorder) {
  return std::exchange(g_recorder, recorder);
}

}  // namespace zeq
