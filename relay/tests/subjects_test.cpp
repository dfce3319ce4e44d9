#include "relay/cluster/subjects.h"

#include <gtest/gtest.h>

namespace corvane::relay::cluster {
namespace {

TEST(Subjects, NameDevicesByTheHashOfTheUserName) {
  const std::string key = device_key("alice");
  EXPECT_EQ(key, "2bd806c97f0e00af1a1fc3328fa763a9269723c8db8fac4f93af71db186d6e90");
  EXPECT_EQ(device_subject("00ff00ff00ff00ff", key),
            "corvane.dev.00ff00ff00ff00ff."
            "2bd806c97f0e00af1a1fc3328fa763a9269723c8db8fac4f93af71db186d6e90");
  EXPECT_EQ(node_devices_subject("00ff00ff00ff00ff"), "corvane.dev.00ff00ff00ff00ff.*");
  EXPECT_EQ(owner_key(key), "o.2bd806c97f0e00af1a1fc3328fa763a9269723c8db8fac4f93af71db186d6e90");
  EXPECT_EQ(heartbeat_subject("00ff00ff00ff00ff"), "corvane.node.00ff00ff00ff00ff.hb");
  EXPECT_EQ(node_inbox("00ff00ff00ff00ff"), "corvane.inbox.00ff00ff00ff00ff");
}

TEST(Subjects, NodeIdsAreSixteenHexDigitsAndDiffer) {
  const std::string a = new_node_id();
  const std::string b = new_node_id();
  EXPECT_EQ(a.size(), 16u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);
  EXPECT_TRUE(is_node_id(a));
  for (const char* bad : {"", "00ff00ff00ff00f", "00ff00ff00ff00ff0", "00FF00FF00FF00FF",
                          "00ff00ff.0ff00ff", "00ff00ff*0ff00ff"}) {
    EXPECT_FALSE(is_node_id(bad)) << bad;
  }
}

}  // namespace
}  // namespace corvane::relay::cluster
