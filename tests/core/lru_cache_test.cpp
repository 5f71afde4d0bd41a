#include "core/lru_cache.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarvo::core {
namespace {

using namespace std::chrono_literals;

// Full: the entry used least recently makes room, a lookup counting as a use.
TEST(LruCache, HoldsItsCapacityAndEvictsTheLeastRecentlyUsed) {
  LruCache<int> cache(3, 1h);
  cache.put("a", 1);
  cache.put("b", 2);
  cache.put("c", 3);
  ASSERT_EQ(cache.get("a"), 1);  // "b" is now the oldest use
  cache.put("d", 4);
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache.get("b"), std::nullopt);
  EXPECT_EQ(cache.get("a"), 1);
  EXPECT_EQ(cache.get("c"), 3);
  EXPECT_EQ(cache.get("d"), 4);
  cache.put("c", 30);  // a replacement is a use, not a new entry
  cache.put("e", 5);
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache.get("a"), std::nullopt);
  EXPECT_EQ(cache.get("c"), 30);
  // Many new keys: never more than the capacity.
  for (int i = 0; i < 10000; i++) cache.put("k" + std::to_string(i), i);
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache.get("k9999"), 9999);
}

// An answer older than the age is asked again; storing it anew restarts its age.
TEST(LruCache, AnAnswerOlderThanTheAgeIsNotGiven) {
  auto now = LruCache<std::string>::Clock::time_point{};
  LruCache<std::string> cache(10, 5s, [&] { return now; });
  cache.put("t", "ok");
  now += 5s;
  EXPECT_EQ(cache.get("t"), "ok");
  now += 1ms;
  EXPECT_EQ(cache.get("t"), std::nullopt);
  EXPECT_EQ(cache.size(), 0u);
  cache.put("t", "notok");
  now += 4s;
  EXPECT_EQ(cache.get("t"), "notok");
}

TEST(LruCache, EraseAndEraseIf) {
  LruCache<int> cache(10, 1h);
  for (const char* k : {"1:a1", "1:a2", "1:b1", "2:aa"}) cache.put(k, 0);
  EXPECT_TRUE(cache.erase("1:b1"));
  EXPECT_FALSE(cache.erase("1:b1"));
  EXPECT_EQ(cache.erase_if([](const std::string& k) { return k.starts_with("1:a"); }), 2u);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.get("2:aa"), 0);
}

}  // namespace
}  // namespace tarvo::core
