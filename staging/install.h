// Tests: staging/install_test.cc, zeq_cfg/staged_run_test.cc, zeq_cfg/crash_test.cc
//
// The install of a staged run, in two steps so that it is all or nothing:
// new folders first, then every file prepared (written beside its target
// and verified), and only then the renames and commands in order. A full
// disk or a lock held by another writer changes nothing. The journal
// (staging/journal.h) is written before the first step and again, as
// committed, between the two, so that a kill or a power loss at any moment
// is undone or completed by the next start or at boot. An install of one
// file and nothing else has no journal: its rename alone is all or nothing.
// A step that fails during the renames ends the install there: what it
// installed so far stays, and the journal goes.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/disk.h"
#include "core/error.h"
#include "staging/journal.h"
#include "staging/steps.h"

namespace zeq::staging {

struct InstallContext {
  std::string_view program;                 // names its journal
  std::vector<std::string> secrets = {};    // installed with exactly their bits
  // Called once every file is prepared; an error aborts the install and
  // changes nothing. May be empty.
  std::function<Status()> before_renames = {};
  // Told of a file whose preparation or rename failed, before the failure
  // ends the install. May be empty.
  std::function<void(const std::string& path, const Error& error)> file_failed = {};
  Disk* disk = &RealDisk();
  std::string state_dir = std::string(kStateDir);
};

Status Install(std::vector<Step>& steps, const InstallContext& context);

}  // namespace zeq::staging
