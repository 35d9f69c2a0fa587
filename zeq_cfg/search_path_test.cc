// The programs that run sed, run as built in the sandbox over the sample
// appliance, from a working directory holding a planted sed, with a PATH whose
// relative or empty entries come before the real sed: the run succeeds with
// the real sed, and the planted one never runs, whether the program looks sed
// up itself (FTP) or a shell it starts does (nginx).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/sandbox.h"

namespace zeq {
namespace {

namespace fs = std::filesystem;
using testing::Sandbox;

constexpr char kSampleEtc[] = ZEQ_SOURCE_DIR "/demo/etc";

struct SedCase {
  std::string program;
  std::string edited;  // a file under /etc that the real sed changes
};

TEST(SearchPath, APlantedSedInTheWorkingDirectoryNeverRuns) {
  if (!testing::CanUseNamespaces()) GTEST_SKIP();
  const SedCase kPrograms[] = {
      {"zeq_ftp_cfg", "rsyslog.d/40-module-log.conf"},
      {"zeq_nginx_cfg", "nginx/nginx.conf"},
  };
  for (const SedCase& c : kPrograms) {
    for (const char* form : {".:STUBS:/usr/bin:/bin", ":STUBS:/usr/bin:/bin",
                                    "STUBS::/usr/bin:/bin", "./:sbin:STUBS:/usr/bin:/bin:"}) {
      SCOPED_TRACE(c.program + " with PATH " + form);
      Sandbox box;
      fs::copy(kSampleEtc, box.Etc(""),
               fs::copy_options::recursive | fs::copy_options::overwrite_existing);
      box.Stub("systemctl");
      box.Stub("iniparse");
      testing::ScratchDir work;
      const std::string ran = work / "planted-sed-ran";
      const std::string planted = "#!/bin/sh\necho \"$@\" >> '" + ran + "'\n";
      testing::WriteText(work / "sed", planted, 0755);
      testing::WriteText(work / "sbin/sed", planted, 0755);
      std::string path = form;
      path.replace(path.find("STUBS"), 5, box.StubDir());
      const std::string before = box.ReadEtc(c.edited);

      testing::RunResult run =
          box.Run(c.program, {.env = {"PATH=" + path}, .workdir = work.Path()});
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_FALSE(testing::PathExists(ran)) << testing::ReadText(ran);
      EXPECT_NE(box.ReadEtc(c.edited), before) << "the real sed did not run";
    }
  }
}

}  // namespace
}  // namespace zeq
