// Tests: utils/config/ini_save_test.cc
//
// Saving an INI document through the verified replacement (config.h).
#pragma once

#include <string_view>

#include "core/error.h"
#include "ini/ini.h"

namespace zeq {

// Saves an INI document to path in the fixed written form through
// WriteFile, asking for bits 0644. An ERROR diagnostic precedes a failure,
// which is WriteFile's error unchanged. A document that writes no text
// leaves path untouched and succeeds.
Status IniLoadSaveTo(std::string_view path, const ini::Document& doc);

}  // namespace zeq
