// Tests: zeq_cfg/transaction_test.cc
//
// A settings document given on the command line (--settings FILE) in place
// of the one at its fixed path. The run decodes it exactly as it would the
// fixed document, and a staged run installs its bytes there with the
// service files, so the document and the services always agree. The run's
// loaders take the fixed path, so the replacement is kept here, once per
// process, rather than threaded through every program's steps.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zeq::settings {

// From now on, the document at fixed_path reads as content.
void Supply(std::string fixed_path, std::string content);

// The supplied content for path, if one was supplied for it.
const std::string* Supplied(std::string_view path);

// Whether the document at path is there: supplied, or a file.
bool Present(std::string_view path);

}  // namespace zeq::settings
