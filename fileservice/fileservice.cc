/*
 * Loads the Samba and WebDAV settings records from JSON. Each loader default-constructs a record,
 * has the matching field function build a table of JSON keys and pointers into that record, and
 * passes the table to settings::Load. A failed load returns just the error, so the caller gets no
 * partly filled record.
 */
#include "fileservice/fileservice.h"

#include "settings/decode.h"

namespace zeq::fileservice {

// The pointers refer to members of this very c: a copy of the record is not bound to them, and the
// table is useless once c is gone. A member added to the struct is not decoded until it has an
// entry here.
std::vector<settings::Field> SambaConfFields(SambaConf& c) {
  return {
      {"status", &c.Status},
      {"en_log", &c.EnLog},
      {"win_server_name", &c.WinServerName},
      {"work_group", &c.WorkGroup},
      {"smb_ports", &c.SmbPorts},
      {"max_protocol", &c.MaxProtocol},
      {"min_protocol", &c.MinProtocol},
      {"encrypt_passwords", &c.EncryptPasswords},
      {"lanman_auth", &c.LanmanAuth},
      {"vfs_objects_dirsort", &c.VfsObjectsDirsort},
      {"veto_files_status", &c.VetoFilesStatus},
      {"veto_files", &c.VetoFiles},
      {"follow_symlinks", &c.FollowSymlinks},
      {"wide_links", &c.WideLinks},
      {"vfs_objects_expand_msdfs", &c.VfsObjectsExpandMsdfs},
      {"win_access_address", &c.WinAccessAddress},
      {"mac_access_address", &c.MacAccessAddress},
      {"server_multi_channel", &c.ServerMultiChannel},
      {"access_based_share_enum", &c.AccessBasedShareEnum},
      {"vfs_objects_catia", &c.VfsObjectsCatia},
      {"reset_on_zero_vc", &c.ResetOnZeroVc},
      {"log_level", &c.LogLevel},
      {"directory_mask", &c.DirectoryMask},
      {"strict_allocate", &c.StrictAllocate},
      {"ntlm_auth", &c.NtlmAuth},
      {"aio_read_size", &c.AioReadSize},
      {"enhanced_browsing", &c.EnhancedBrowsing},
      {"oplocks", &c.Oplocks},
      {"smb_2_leases", &c.Smb2Leases},
      {"durable_handles", &c.DurableHandles},
      {"case_sensitive", &c.CaseSensitive},
      {"is_customize_conf", &c.IsCustomizeConf},
      {"customize_conf", &c.CustomizeConf},
  };
}

std::vector<settings::Field> WebdavConfFields(WebdavConf& c) {
  return {
      {"status", &c.Status},
      {"http_status", &c.HttpStatus},
      {"https_status", &c.HttpsStatus},
      {"anonymous_status", &c.AnonymousStatus},
      {"davenports_status", &c.DavenportsStatus},
      {"log_status", &c.LogStatus},
      {"http_port", &c.HttpPort},
      {"https_port", &c.HttpsPort},
  };
}

Result<SambaConf> LoadSambaConf(std::string_view path) {
  SambaConf c;
  // The temporary table lives until the call ends and c outlives it, so the pointers stay valid
  // throughout the decode.
  if (Status st = settings::Load(path, SambaConfFields(c)); !st) return Fail(st.error());
  return c;
}

Result<WebdavConf> LoadWebdavConf(std::string_view path) {
  WebdavConf c;
  if (Status st = settings::Load(path, WebdavConfFields(c)); !st) return Fail(st.error());
  return c;
}

}  // namespace zeq::fileservice
