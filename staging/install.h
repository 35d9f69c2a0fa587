// Tests: staging/install_test.cc, zeq_cfg/staged_run_test.cc
//
// The install of a staged run, in two steps so that it is all or nothing:
// new folders first, then every file prepared (written beside its target
// and verified), and only then the renames and commands in order. A full
// disk or a lock held by another writer changes nothing.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "staging/steps.h"

namespace zeq::staging {

Status Install(const std::vector<std::string>& secrets, std::vector<Step>& steps);

}  // namespace zeq::staging
