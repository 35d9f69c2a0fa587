// Tests: staging/staging_test.cc, staging/install_test.cc
//
// The install of a staged run as a list of steps in order: each file (or
// new folder) the run wrote, with what stands at its place now, and each
// command held back, after the files it must follow.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "core/error.h"
#include "staging/area.h"
#include "staging/recorder.h"
#include "utils/effects.h"

namespace zeq::staging {

// One file (or folder) of the install.
struct FileStep {
  Candidate candidate;
  bool existed = false;
  bool changed = true;  // false: the run rewrites it as it is
  std::string old_content = {};
};
using Step = std::variant<FileStep, Effect>;

// The install in order: every candidate compared with its live file, and
// each held command after the files written before it (or after all). A
// command is kept only when a file it follows changes content or bits: an
// in-run-order one follows the files written before it, one after the files
// follows them all. On failure the secrets' content is wiped first.
Result<std::vector<Step>> Order(std::vector<Candidate> candidates,
                                std::vector<Recorder::Held>& held,
                                const std::vector<std::string>& secrets);

// Wipes the old and new content of the steps (or candidates) at the
// secrets' paths.
void Forget(const std::vector<std::string>& secrets, std::vector<Step>& steps);
void Forget(const std::vector<std::string>& secrets, std::vector<Candidate>& candidates);

// True when path is one of paths.
bool Listed(const std::vector<std::string>& paths, const std::string& path);

// Words joined by single blanks.
std::string Words(const std::vector<std::string>& words);

}  // namespace zeq::staging
