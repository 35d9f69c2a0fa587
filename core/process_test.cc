#include "core/process.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <string>

#include "testing/sandbox.h"

namespace zeq {
namespace {

// In a child, so that this test process stays dumpable.
TEST(MakeUndumpable, LeavesTheProcessNotDumpable) {
  std::string seen = testing::InChild([] {
    std::string before = std::to_string(::prctl(PR_GET_DUMPABLE));
    Status st = MakeUndumpable();
    if (!st) return st.error().Text();
    return before + "->" + std::to_string(::prctl(PR_GET_DUMPABLE));
  });
  EXPECT_EQ(seen, "1->0");
}

}  // namespace
}  // namespace zeq
