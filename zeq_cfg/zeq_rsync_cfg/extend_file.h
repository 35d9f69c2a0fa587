// Tests: zeq_cfg/zeq_rsync_cfg/zeq_rsync_cfg_test.cc
//
// The daemon's extension file on disk: read whole, its managed parameters
// set (SetDaemonParams), and saved through the verified replacement, also
// when nothing changed, keeping the file's owner, group and bits.
#pragma once

#include <string_view>
#include <vector>

#include "core/error.h"
#include "zeq_cfg/zeq_rsync_cfg/rsync_conf.h"

namespace zeq::rsync {

// A missing or unreadable file fails before anything is written, with the
// read's error ("open PATH: no such file or directory").
Status UpdateExtendFile(std::string_view path, const std::vector<DaemonParam>& params);

}  // namespace zeq::rsync
