#include "zeq_cfg/zeq_samba_cfg/options.h"

#include <array>
#include <string>

#include "zeq_cfg/zeq_samba_cfg/customize.h"

namespace zeq::samba {
namespace {

using fileservice::SambaConf;

// Tri-state switches: 1 selects the "on" form, 2 the "off" form, anything
// else leaves the option as the file has it.
constexpr uint8_t kOn = 1;
constexpr uint8_t kOff = 2;

constexpr std::string_view kCatiaMappings =
    "0x003a:0x2236,0x003f:0x0294,0x002a:0x2217,0x003c:0x276e,0x003e:0x276f,0x0022:0x02ba,"
    "0x007c:0x2223,0x005c:0x29f9";

void YesNo(uint8_t value, const char* key, ConfigMap& options) {
  if (value == kOn) options[key] = "yes";
  if (value == kOff) options[key] = "no";
}

std::string ProtocolName(uint8_t value) {
  static constexpr std::array<const char*, 5> kNames = {"", "NT1", "SMB2", "SMB2_10", "SMB3"};
  // A code past the table gives the empty text, so a max protocol of 9 is stored as an empty
  // value, not skipped.
  return value < kNames.size() ? kNames[value] : "";
}

// The value of key, or the empty text when the file has none.
std::string Current(const ConfigMap& options, const std::string& key) {
  auto it = options.find(key);
  return it == options.end() ? std::string() : it->second;
}

void AuditLog(SambaConf& c, ConfigMap& o) {
  // There is no "leave alone" value here: 0, 2 and 255 all store "false".
  o["full_audit:syslog"] = c.EnLog == kOn ? "true" : "false";
}

// Stored on every run, so an empty setting blanks the value the file had.
void Workgroup(SambaConf& c, ConfigMap& o) { o["workgroup"] = c.WorkGroup; }

void WinsServer(SambaConf& c, ConfigMap& o) { o["wins server"] = c.WinServerName; }

void MaxProtocol(SambaConf& c, ConfigMap& o) {
  if (c.MaxProtocol != 0) o["max protocol"] = ProtocolName(c.MaxProtocol);
}

void MinProtocol(SambaConf& c, ConfigMap& o) {
  // A minimum above the maximum is dropped: max 2 with min 3 leaves the file's minimum as it was.
  // With a maximum of 0 no minimum passes.
  if (c.MinProtocol != 0 && c.MaxProtocol >= c.MinProtocol) {
    o["min protocol"] = ProtocolName(c.MinProtocol);
  }
}

void SmbPorts(SambaConf& c, ConfigMap& o) {
  if (c.SmbPorts != 0) o["smb ports"] = std::to_string(c.SmbPorts);
}

// The value 3 was handled before the file was read: its lines are gone.
void SmbEncrypt(SambaConf& c, ConfigMap& o) {
  if (c.EncryptPasswords == kOn) o["smb encrypt"] = "required";
  if (c.EncryptPasswords == kOff) o["smb encrypt"] = "off";
}

void LocalMaster(SambaConf& c, ConfigMap& o) { YesNo(c.LanmanAuth, "local master", o); }

void Dirsort(SambaConf& c, ConfigMap& o) {
  if (c.VfsObjectsDirsort != kOn && c.VfsObjectsDirsort != kOff) return;
  static constexpr std::string_view kWord = "dirsort";
  std::string objects = Current(o, "vfs objects");
  size_t at = objects.find(kWord);
  if (c.VfsObjectsDirsort == kOn && at == std::string::npos) objects += " dirsort";
  // Only the first occurrence goes, the blanks around it stay.
  if (c.VfsObjectsDirsort == kOff && at != std::string::npos) objects.erase(at, kWord.size());
  // Stored even when nothing was added or removed, so switching off in a file without the option
  // adds an empty one.
  o["vfs objects"] = objects;
}

// Switching veto files off keeps the list in "veto files back".
void VetoFiles(SambaConf& c, ConfigMap& o) {
  if (c.VetoFilesStatus == kOn && !c.VetoFiles.empty()) o["veto files"] = c.VetoFiles;
  if (c.VetoFilesStatus == kOff) {
    std::string list = Current(o, "veto files");
    // When the switch is still off on the next run, the list is already empty; this check keeps
    // the saved copy from being blanked.
    if (!list.empty()) o["veto files back"] = list;
    o["veto files"] = "";
  }
}

void FollowSymlinks(SambaConf& c, ConfigMap& o) { YesNo(c.FollowSymlinks, "follow symlinks", o); }

// Wide links are only allowed where this document also follows symlinks.
void WideLinks(SambaConf& c, ConfigMap& o) {
  // An unset follow_symlinks counts as off here, even if the file itself has "follow symlinks =
  // yes".
  if (c.WideLinks == kOn) o["wide links"] = c.FollowSymlinks == kOn ? "yes" : "no";
  if (c.WideLinks == kOff) o["wide links"] = "no";
}

void MsdfsRoot(SambaConf& c, ConfigMap& o) { YesNo(c.VfsObjectsExpandMsdfs, "msdfs root", o); }

void AccessBasedShareEnum(SambaConf& c, ConfigMap& o) {
  YesNo(c.AccessBasedShareEnum, "access based share enum", o);
}

void Catia(SambaConf& c, ConfigMap& o) {
  if (c.VfsObjectsCatia != kOn && c.VfsObjectsCatia != kOff) return;
  static constexpr std::string_view kWord = "catia";
  std::string objects = Current(o, "vfs objects");
  o["catia:mappings"] = "";
  if (c.VfsObjectsCatia == kOn) {
    o["catia:mappings"] = kCatiaMappings;
    // Dirsort has already run, so with both switched on and no list in the file the result is "
    // dirsort catia".
    if (objects.find(kWord) == std::string::npos) objects += " catia";
  } else {
    // Unlike dirsort, every occurrence goes.
    for (size_t at; (at = objects.find(kWord)) != std::string::npos;) objects.erase(at, kWord.size());
  }
  o["vfs objects"] = objects;
}

void ResetOnZeroVc(SambaConf& c, ConfigMap& o) { YesNo(c.ResetOnZeroVc, "reset on zero vc", o); }

// One-digit values are assigned as characters: GCC 12 at -O3 wrongly reports
// assigning a one-character literal as an overlapping copy (-Wrestrict).
void LogLevel(SambaConf& c, ConfigMap& o) {
  if (c.LogLevel == kOn) o["log level"] = '3';
  if (c.LogLevel == kOff) o["log level"] = '0';
}

void Masks(SambaConf& c, ConfigMap& o) {
  if (c.DirectoryMask != kOn && c.DirectoryMask != kOff) return;
  bool tight = c.DirectoryMask == kOn;
  std::string_view file_mode = tight ? "0644" : "0666";
  std::string_view dir_mode = tight ? "0755" : "0777";
  o["create mask"] = file_mode;
  o["force create mode"] = file_mode;
  o["directory mask"] = dir_mode;
  o["force directory mode"] = dir_mode;
}

void StrictAllocate(SambaConf& c, ConfigMap& o) { YesNo(c.StrictAllocate, "strict allocate", o); }

void NtlmAuth(SambaConf& c, ConfigMap& o) { YesNo(c.NtlmAuth, "ntlm auth", o); }

// Multi-channel needs asynchronous reads, whatever the document says.
void MultiChannel(SambaConf& c, ConfigMap& o) {
  YesNo(c.ServerMultiChannel, "server multi channel support", o);
  // Changes the setting, not the map, because AioReadSize would otherwise store its own choice
  // afterwards: an aio_read_size of 2 still ends as "1".
  if (c.ServerMultiChannel == kOn) c.AioReadSize = kOn;
}

void AioReadSize(SambaConf& c, ConfigMap& o) {
  if (c.AioReadSize == kOn) o["aio read size"] = '1';  // a character, as in LogLevel
  if (c.AioReadSize == kOff) o["aio read size"] = '0';
}

void EnhancedBrowsing(SambaConf& c, ConfigMap& o) {
  YesNo(c.EnhancedBrowsing, "enhanced browsing", o);
}

// Leases ride on oplocks: without an oplocks choice neither key changes.
void Oplocks(SambaConf& c, ConfigMap& o) {
  if (c.Oplocks == kOn) {
    o["oplocks"] = "yes";
    o["smb2 leases"] = c.Smb2Leases == kOn ? "yes" : "no";
  }
  if (c.Oplocks == kOff) {
    o["oplocks"] = "no";
    o["smb2 leases"] = "no";
  }
}

void DurableHandles(SambaConf& c, ConfigMap& o) { YesNo(c.DurableHandles, "durable handles", o); }

void CaseSensitive(SambaConf& c, ConfigMap& o) { YesNo(c.CaseSensitive, "case sensitive", o); }

void Include(SambaConf& c, ConfigMap& o) {
  if (c.IsCustomizeConf == kOn) {
    setCustomizeConf(c.CustomizeConf);
    // Stored whatever becomes of the write above; a failed save does not stop the run.
    o["include"] = kCustomizePath;
  }
  if (c.IsCustomizeConf == kOff) o["include"] = "";
}

using Row = void (*)(SambaConf&, ConfigMap&);

// MultiChannel must stay ahead of AioReadSize or its override comes too late, and swapping Dirsort
// and Catia would change the order of the words they append.
constexpr Row kRows[] = {
    AuditLog,       Workgroup,      WinsServer,     MaxProtocol,    MinProtocol,
    SmbPorts,       SmbEncrypt,     LocalMaster,    Dirsort,        VetoFiles,
    FollowSymlinks, WideLinks,      MsdfsRoot,      AccessBasedShareEnum,
    Catia,          ResetOnZeroVc,  LogLevel,       Masks,          StrictAllocate,
    NtlmAuth,       MultiChannel,   AioReadSize,    EnhancedBrowsing,
    Oplocks,        DurableHandles, CaseSensitive,  Include,
};
// Adding or dropping a row fails the build until this count is changed too.
static_assert(std::size(kRows) == 27);

}  // namespace

// Taking conf by value keeps MultiChannel's override out of the caller's settings.
void ApplyRows(SambaConf conf, ConfigMap& options) {
  for (Row row : kRows) row(conf, options);
}

}  // namespace zeq::samba
