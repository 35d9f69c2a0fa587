// The settings decoder through every record's loader: any document decodes
// or fails with one of the decoder's fixed texts, whose only variable parts
// are a byte offset and a field's own JSON key, so no error can carry a text
// value of the document (documents hold passwords).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>

#include "fileservice/fileservice.h"
#include "fuzz/scratch_file.h"
#include "fileservice/ftp.h"
#include "zeq_cfg/routine.h"
#include "zeq_cfg/zeq_rsync_cfg/rsync_conf.h"

namespace {

// Every record's JSON keys are lower-case snake case.
const std::regex kDecoderText(
    "json: (syntax error at byte [0-9]+|syntax error|settings document is not an object|"
    "field \"[a-z0-9_]+\": want (an unsigned (8|16|64)-bit integer|a boolean|a string|"
    "an array of strings))");

template <class T>
void Check(const char* record, const zeq::Result<T>& loaded) {
  if (loaded || std::regex_match(loaded.error().Text(), kDecoderText)) return;
  std::fprintf(stderr, "%s: unexpected error text: %s\n", record, loaded.error().Text().c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = zeq::fuzz::ScratchFile("settings");
  zeq::fuzz::WriteScratch(path, std::string_view(reinterpret_cast<const char*>(data), size));
  Check("FtpConf", zeq::fileservice::LoadFtpConf(path));
  Check("SambaConf", zeq::fileservice::LoadSambaConf(path));
  Check("WebdavConf", zeq::fileservice::LoadWebdavConf(path));
  Check("RoutineSetConf", zeqcfg::LoadRoutineSetConf(path));
  Check("RsyncConf", zeq::rsync::LoadRsyncConf(path));
  return 0;
}
