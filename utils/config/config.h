// Tests: utils/config/config_test.cc, utils/config/stress_test.cc,
//        utils/config/ini_save_test.cc, utils/config/fault_test.cc,
//        utils/config/disk_fault_test.cc
//
// Verified file replacement. New content never goes straight into a target:
// it is written into "<target>.config_tmp" beside it, under a non-blocking
// advisory write lock, flushed, read back and compared by MD5 with what was
// meant, and only then renamed over the target. Readers of the target see the
// complete old file or the complete new one.
//
// What the replacement costs: the target becomes a new file, so its owner is
// the writer (or the leftover temporary file's), extended attributes and
// ACLs are not kept, hard links to the old file keep the old content, and a
// symbolic link at the target is replaced by a regular file. The temporary
// file must be a plain regular file with one name: a symbolic link, FIFO,
// device or hard link planted at "<target>.config_tmp" is refused with
// "open <target>.config_tmp: ..." and nothing is written anywhere; so is a
// FIFO, socket or device at the target ("open <target>: not a regular
// file").
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/disk.h"
#include "core/error.h"
#include "ini/ini.h"

namespace zeq {

inline constexpr std::string_view kTempSuffix = ".config_tmp";
inline constexpr std::string_view kHardLinked = "has more than one name";

// Replaces path with content. Empty path or empty content: success, nothing
// touched. perm applies only when the temporary file is created.
Status WriteFile(std::string_view path, std::string_view content, mode_t perm);
// The same through disk.
Status WriteFile(Disk& disk, std::string_view path, std::string_view content, mode_t perm);

// Takes a whole-file write lock on fd without waiting:
// "lock file fd failed, <description>" when another process holds it.
Status fdLock(int fd);
Status fdLock(Disk& disk, int fd);

// MD5 of data as 32 lower-case hexadecimal digits.
std::string Md5Hex(std::string_view data);

// Saves an INI document to path in the fixed written form through
// WriteFile, asking for bits 0644. An ERROR diagnostic precedes a failure,
// which is WriteFile's error unchanged. A document that writes no text
// leaves path untouched and succeeds.
Status IniLoadSaveTo(std::string_view path, const ini::Document& doc);

}  // namespace zeq
