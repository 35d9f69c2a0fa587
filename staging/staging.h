// Tests: staging/staging_test.cc, the program tests
//
// A staged run: a program's whole run first happens in a staging area
// (area.h), where it writes every file it would write, its in-place sed
// edits included, and where the commands with effects (utils/effects.h) are
// only recorded. Only when every step succeeded, and the daemon's checker
// accepted the new files as the daemon will read them, are the files
// installed through the verified replacement and the commands run. So a run
// that fails changes nothing, a configuration its daemon rejects is never
// installed, and a preview can tell exactly what a run would do.
//
// The checker's verdict: accepted, the run goes on. Rejected, the checker
// runs again on the current files: accepting those, it has found a fault of
// this run, which fails naming it and carrying its message; rejecting them
// too, it tells nothing about this run (a host key or a certificate the
// machine lacks), which goes on. A checker that is not an executable file
// tells nothing either; one that overstays its time fails the run. A check
// that did not judge is one WARN line once the run is done, or, with
// --require-check, a failure that changes nothing.
//
// Staging needs the right to mount. Without it a run goes on unstaged and
// unchecked, as the programs ran before there was staging; a preview fails.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cli.h"
#include "core/error.h"
#include "staging/report.h"

namespace zeq::staging {

struct Plan {
  std::string_view program = {};  // names its lock and its install journal
  std::vector<std::string> targets;  // every file the run may write
  // Files holding a secret: never shown, and installed with exactly the
  // bits the run gave them.
  std::vector<std::string> secrets = {};
  std::vector<std::string> checker = {};  // the daemon's checker; empty: none
  // Files whose failed write the run reports with an ERROR diagnostic before
  // its failure line, as the INI save does when it writes them itself.
  std::vector<std::string> reported = {};
  // The settings document's fixed path; empty: the program reads none. With
  // --settings it is one more target, written last (document.h), and a
  // secret when it is in secrets.
  std::string document = {};
};

// Runs run as a staged run of plan, or, with options asking for a preview,
// finds what it would do instead of doing it; report says what it did or
// would do.
Status Run(const Plan& plan, const cli::RunOptions& options, const std::function<Status()>& run,
           Report& report);
// The same, printing a preview's item lines.
Status Run(const Plan& plan, const cli::RunOptions& options, const std::function<Status()>& run);

// A program's whole run after its command line: runs plan, prints what it
// should (the preview's lines, or with --json the one JSON object, and the
// failure line on standard error) and returns the exit status. report may
// hold the warnings of steps before the run.
int Main(const Plan& plan, const cli::RunOptions& options, const std::function<Status()>& run,
         Report& report);
int Main(const Plan& plan, const cli::RunOptions& options, const std::function<Status()>& run);

}  // namespace zeq::staging
