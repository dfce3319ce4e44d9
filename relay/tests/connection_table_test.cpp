#include "relay/http/connection_table.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace corvane::relay {
namespace {

using Refusal = ConnectionTable::Refusal;

std::shared_ptr<ConnectionTable> table(std::size_t total, std::size_t per_address) {
  return std::make_shared<ConnectionTable>(ConnectionTable::Options{total, per_address});
}

TEST(RelayConnectionTable, OneAddressCannotTakeEveryPlace) {
  auto t = table(100, 3);
  std::vector<std::unique_ptr<ConnectionTable::Ticket>> held;
  for (int i = 0; i < 3; ++i) held.push_back(t->admit("198.51.100.1"));
  Refusal why{};
  EXPECT_EQ(t->admit("198.51.100.1", &why), nullptr);
  EXPECT_EQ(why, Refusal::per_address);
  EXPECT_NE(t->admit("198.51.100.2"), nullptr) << "other addresses still get in";
  held.pop_back();
  EXPECT_NE(t->admit("198.51.100.1"), nullptr) << "a closed connection frees its place";
}

TEST(RelayConnectionTable, AFullTableEndsTheOldestUnfinishedHandshakeFirst) {
  auto t = table(3, 10);
  std::vector<int> evicted;
  auto done = t->admit("a");
  done->established();
  auto slow1 = t->admit("b");
  slow1->on_evict([&] { evicted.push_back(1); });
  auto slow2 = t->admit("c");
  slow2->on_evict([&] { evicted.push_back(2); });
  auto fresh = t->admit("d");
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(evicted, std::vector<int>{1});
  fresh->established();
  auto again = t->admit("e");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(evicted, (std::vector<int>{1, 2}));
  again->established();
  // The ended connections free their places when their sessions end; only finished
  // handshakes are left, so the newcomer is refused and nothing is ended.
  slow1.reset();
  slow2.reset();
  EXPECT_EQ(t->size(), 3u);
  Refusal why{};
  EXPECT_EQ(t->admit("g", &why), nullptr);
  EXPECT_EQ(why, Refusal::total);
  EXPECT_EQ(evicted.size(), 2u);
}

TEST(RelayConnectionTable, DeviceSessionsCountOnlyInTheTotal) {
  auto t = table(100, 2);
  auto d1 = t->admit("nat");
  d1->established();
  d1->authenticated();
  auto d2 = t->admit("nat");
  d2->established();
  d2->authenticated();
  EXPECT_EQ(t->count("nat"), 0u);
  auto c1 = t->admit("nat");
  auto c2 = t->admit("nat");
  EXPECT_NE(c2, nullptr);
  EXPECT_EQ(t->admit("nat"), nullptr);
  EXPECT_EQ(t->size(), 4u);
  d1.reset();
  d2.reset();
  EXPECT_EQ(t->count("nat"), 2u);
  EXPECT_EQ(t->size(), 2u);
}

}  // namespace
}  // namespace corvane::relay
