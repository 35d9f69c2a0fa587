// Tests: zeq_cfg/transaction_test.cc
//
// What a run did, or a preview would do, for its caller: the items of the
// install in order, whether the daemon's checker judged the change, and the
// warnings the run had. A preview prints the items as lines; with --json a
// run or a preview prints the whole report as one JSON object
// (schema/result.schema.json).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "staging/steps.h"

namespace zeq::staging {

// How the daemon's checker took part. kInconclusive: it rejected the
// current files too. kUnavailable: a checker exists but did not judge (not
// an executable file, an unstaged run, a run that failed before it).
enum class CheckState { kPassed, kRefused, kInconclusive, kSkipped, kNone, kUnavailable };

struct Item {
  enum class Kind { kChange, kCreate, kRun };
  Kind kind = Kind::kChange;
  std::string path = {};                  // a file's
  std::vector<std::string> command = {};  // a command's words
  std::optional<std::string> diff = {};   // with --diff, never for a secret
};

struct Report {
  std::vector<Item> items;
  CheckState check = CheckState::kNone;
  std::vector<std::string> warnings;  // lines the run printed on standard output before --json
};

// The items of an install: every file that changes, every command.
std::vector<Item> Items(const std::vector<Step>& steps, const std::vector<std::string>& secrets,
                        bool diff);

// Whether some file changes content or bits.
bool ChangesAFile(const std::vector<Item>& items);

// The preview's lines ("change PATH", "create PATH", "run WORDS"), diffs included.
std::string ItemLines(const std::vector<Item>& items);

struct Outcome {
  std::string_view program;
  bool preview = false;
  const std::vector<std::string>& checker;  // empty: none
  const Report& report;
  const Error* error = nullptr;  // the failure, if the run failed
  bool usage = false;            // the failure is a usage error
};

// The one JSON object, with its line feed.
std::string ReportJson(const Outcome& outcome);

}  // namespace zeq::staging
