// Tests: staging/staging_test.cc, zeq_cfg/staged_run_test.cc
//
// A preview of an install: one line per file the run would change or create
// and per command it would run, in install order, with a unified diff of
// each file when asked; secrets are named, never shown.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "staging/steps.h"

namespace zeq::staging {

// The preview's text.
std::string Preview(const std::vector<Step>& steps, const std::vector<std::string>& secrets,
                    bool diff);

}  // namespace zeq::staging
