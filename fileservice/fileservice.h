// Tests: zeq_cfg/zeq_samba_cfg/*_test.cc, zeq_cfg/zeq_webdav_cfg/*_test.cc
//
// The settings records of the Samba and WebDAV programs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "settings/decode.h"

namespace zeq::fileservice {

// Default arguments of the loaders below; a caller can pass another path instead.
inline constexpr std::string_view kSambaSettingsPath = "/etc/xol/config/smb.json";
inline constexpr std::string_view kWebdavSettingsPath = "/etc/xol/config/webdev.json";

// A plain value record: a new one holds zeros, empty strings and an empty list until a loader
// fills it. The numeric settings are uint8_t rather than bool, apart from the 16-bit SmbPorts, so
// their type admits 0 to 255 and not just off and on.
struct SambaConf {
  uint8_t Status = 0;
  uint8_t EnLog = 0;
  std::string WinServerName;
  std::string WorkGroup;
  // One number from 0 to 65535, despite the plural name.
  uint16_t SmbPorts = 0;
  uint8_t MaxProtocol = 0;
  uint8_t MinProtocol = 0;
  uint8_t EncryptPasswords = 0;
  uint8_t LanmanAuth = 0;
  uint8_t VfsObjectsDirsort = 0;
  uint8_t VetoFilesStatus = 0;
  std::string VetoFiles;
  uint8_t FollowSymlinks = 0;
  uint8_t WideLinks = 0;
  uint8_t VfsObjectsExpandMsdfs = 0;
  std::string WinAccessAddress;
  std::string MacAccessAddress;
  uint8_t ServerMultiChannel = 0;
  uint8_t AccessBasedShareEnum = 0;
  uint8_t VfsObjectsCatia = 0;
  uint8_t ResetOnZeroVc = 0;
  uint8_t LogLevel = 0;
  uint8_t DirectoryMask = 0;
  uint8_t StrictAllocate = 0;
  uint8_t NtlmAuth = 0;
  uint8_t AioReadSize = 0;
  uint8_t EnhancedBrowsing = 0;
  uint8_t Oplocks = 0;
  uint8_t Smb2Leases = 0;
  uint8_t DurableHandles = 0;
  uint8_t CaseSensitive = 0;
  uint8_t IsCustomizeConf = 0;
  // The record's only list; the other text settings are single strings.
  std::vector<std::string> CustomizeConf;
};

struct WebdavConf {
  uint8_t Status = 0;
  uint8_t HttpStatus = 0;
  uint8_t HttpsStatus = 0;
  uint8_t AnonymousStatus = 0;
  uint8_t DavenportsStatus = 0;
  uint8_t LogStatus = 0;
  // Ports need 16 bits: 8080 would not fit the uint8_t used for the switches above.
  uint16_t HttpPort = 0;
  uint16_t HttpsPort = 0;
};

// The records' fields by JSON key, bound to c: what the loaders decode.
std::vector<settings::Field> SambaConfFields(SambaConf& c);
// Keep c alive and in place while the returned table is in use.
std::vector<settings::Field> WebdavConfFields(WebdavConf& c);

// Read and strictly decode the settings documents.
Result<SambaConf> LoadSambaConf(std::string_view path = kSambaSettingsPath);
Result<WebdavConf> LoadWebdavConf(std::string_view path = kWebdavSettingsPath);

}  // namespace zeq::fileservice
