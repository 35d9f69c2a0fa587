// Tests: zeq_cfg/transaction_test.cc
//
// The settings document a run was given (--settings FILE): read once, before
// the run, since standard input cannot be read again when a run starts over;
// decoded by the run in place of the fixed document (settings/supplied.h);
// and written at the fixed path as the run's last write, so that a staged
// run installs it with the service files, all or nothing, and a run that
// fails or is refused leaves the old one.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace zeq::staging {

// Reads FILE ("-": standard input) and supplies it for fixed_path.
Status TakeDocument(std::string_view file, const std::string& fixed_path);

// Writes the supplied document at fixed_path through the verified
// replacement: an existing document keeps its owner, group and bits; a new
// one gets 0600 when it holds a secret, else 0644.
Status WriteDocument(const std::string& fixed_path, bool secret);

}  // namespace zeq::staging
