// Tests: core/process_test.cc
//
// Settings of the running process itself.
#pragma once

#include "core/error.h"

namespace zeq {

// Makes this process not dumpable: no core file is written when it crashes,
// and other processes of the same user may not attach to it or read its
// memory. A program calls it before it holds a secret (a password, a private
// key, a settings document holding one). Fails as
// "make process undumpable: prctl PR_SET_DUMPABLE: description".
Status MakeUndumpable();

}  // namespace zeq
