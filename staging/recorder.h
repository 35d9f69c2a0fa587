// Tests: staging/staging_test.cc
//
// Holds back a staged run's commands with effects, each with the files the
// run had written before it, so the install can keep their order.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "staging/area.h"
#include "utils/effects.h"

namespace zeq::staging {

class Recorder : public EffectRecorder {
 public:
  explicit Recorder(const Area& area) : area_(area) {}

  void Record(Effect effect) override;

  struct Held {
    Effect effect;
    std::set<std::string> files_before;
  };
  std::vector<Held>& held() { return held_; }

 private:
  const Area& area_;
  std::vector<Held> held_;
};

}  // namespace zeq::staging
