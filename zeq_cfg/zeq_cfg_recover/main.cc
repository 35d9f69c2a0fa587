// Tests: zeq_cfg/crash_test.cc
//
// zeq_cfg_recover: completes every install of the configuration programs
// that was interrupted after its point of no return (staging/journal.h), so
// that no service starts on a mix of old and new files. Run at boot before
// the services, and by hand.
#include "core/log.h"
#include "staging/journal.h"
#include "zeq_cfg/zeq_cfg_recover/usage.h"

int main(int argc, char** argv) {
  zeq::cli::Handle(zeq::usage::kCfgRecover, argc, argv);
  if (zeq::Status st = zeq::staging::RecoverAll(); !st) zeq::Fatal(st.error());
  return 0;
}
