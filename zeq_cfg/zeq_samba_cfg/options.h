// Tests: zeq_cfg/zeq_samba_cfg/zeq_samba_cfg_test.cc
//
// The Samba settings as global options: each row turns one or two fields of
// smb.json into entries of the extension file's option map. The rows run in
// a fixed order and later rows see what earlier ones stored.
#pragma once

#include <string_view>

#include "fileservice/fileservice.h"
#include "utils/fileutils.h"

namespace zeq::samba {

// Applies every row to options, in order. The customized options file is
// rewritten on the way when the settings ask for it.
void ApplyRows(fileservice::SambaConf conf, ConfigMap& options);

}  // namespace zeq::samba
