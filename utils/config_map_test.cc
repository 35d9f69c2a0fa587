// ConfigMap keeps the standard maps' promise that an insertion moves no
// entry: a reference taken before stays valid, so one key's value can be
// assigned from another's in one expression.
#include "utils/config_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zeq {
namespace {

TEST(ConfigMapTest, InsertionKeepsReferences) {
  ConfigMap m;
  std::vector<const std::string*> values;
  constexpr int kKeys = 1000;  // enough to grow any array many times over
  for (int i = 0; i < kKeys; ++i) {
    std::string& v = m["key" + std::to_string(i)];
    v = "value" + std::to_string(i);
    values.push_back(&v);
  }
  for (int i = 0; i < kKeys; ++i) {
    auto it = m.find("key" + std::to_string(i));
    ASSERT_NE(it, m.end());
    EXPECT_EQ(&it->second, values[i]) << "key" << i << " moved";
    EXPECT_EQ(it->second, "value" + std::to_string(i));
  }
}

// The right-hand insertion is made first; the left-hand one must not move
// it, at whatever size the map stands.
TEST(ConfigMapTest, ChainedAssignmentOfTwoNewKeys) {
  for (int size = 0; size < 70; ++size) {
    SCOPED_TRACE(size);
    ConfigMap m;
    for (int i = 0; i < size; ++i) m["k" + std::to_string(i)] = "v";
    m["create mask"] = m["force create mode"] = "0644";
    EXPECT_EQ(m.find("create mask")->second, "0644");
    EXPECT_EQ(m.find("force create mode")->second, "0644");
    EXPECT_EQ(m.size(), static_cast<size_t>(size) + 2);
  }
}

TEST(ConfigMapTest, EraseKeepsOrderAndLookups) {
  ConfigMap m = {{"a", "1"}, {"b", "2"}, {"c", "3"}};
  EXPECT_EQ(m.erase("b"), 1u);
  EXPECT_EQ(m.erase("b"), 0u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k + "=" + v);
  EXPECT_EQ(keys, (std::vector<std::string>{"a=1", "c=3"}));
  EXPECT_EQ(m.find("c")->second, "3");
  EXPECT_EQ(m.find("b"), m.end());
}

}  // namespace
}  // namespace zeq
