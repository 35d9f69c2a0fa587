/*
 * Clears the process's dumpable flag through prctl and reports a refusal as a wrapped error.
 */
#include "core/process.h"

#include <sys/prctl.h>

#include <cerrno>

namespace zeq {

Status MakeUndumpable() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return Fail(Error::Wrap("make process undumpable",
                            Error::System("prctl", "PR_SET_DUMPABLE", errno)));
  }
  return {};
}

}  // namespace zeq
