// Tests: staging/journal_test.cc, staging/install_test.cc
//
// Folder helpers the install and its recovery share: a rename, a new file
// or a new folder is durable only once its folder is flushed.
#pragma once

#include <string>
#include <string_view>

#include "core/disk.h"
#include "core/error.h"

namespace zeq::staging {

// Flushes the folder dir through disk: "open DIR: ..." or "sync DIR: ...".
Status SyncFolder(Disk& disk, std::string_view dir);

}  // namespace zeq::staging
