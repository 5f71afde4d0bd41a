#include "persist/concurrentmap/concurrent_map.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using tarvo::concurrentmap::ConcurrentMap;
using tarvo::concurrentmap::fnv1_32;
using tarvo::concurrentmap::shard_index;

TEST(ConcurrentMap, Fnv1MatchesReferenceVectors) {
  // FNV-1 (multiply before xor); FNV-1a would give 0xe40c292c for "a".
  struct Case {
    std::string_view in;
    std::uint32_t hash;
  };
  const Case cases[] = {
      {"", 0x811c9dc5u},
      {"a", 0x050c5d7eu},
      {"foobar", 0x31f0b262u},
      {std::string_view("topic\0ProducerId-x", 18), 0xc0e623e0u},
  };
  for (const auto& c : cases) EXPECT_EQ(fnv1_32(c.in), c.hash) << c.in;
  EXPECT_EQ(shard_index("foobar"), 0x31f0b262u % 100);
}

TEST(ConcurrentMap, KeysSharingAShardStayApart) {
  // "k4" and "k40" hash to the same shard (8); each keeps its own value.
  ASSERT_EQ(shard_index("k4"), shard_index("k40"));
  ConcurrentMap<> map;
  map.Set("k4", "ok");
  map.Set("k40", "notok");
  EXPECT_EQ(map.Get("k4"), "ok");
  EXPECT_EQ(map.Get("k40"), "notok");
  EXPECT_EQ(map.ShardSize(shard_index("k4")), 2u);
  EXPECT_EQ(map.Get("k400"), std::nullopt);  // never stored: not found

  map.Set("k4", "notok");  // a later store replaces the earlier one
  EXPECT_EQ(map.Get("k4"), "notok");
  EXPECT_TRUE(map.Erase("k4"));
  EXPECT_FALSE(map.Erase("k4"));
  EXPECT_EQ(map.Get("k4"), std::nullopt);
  EXPECT_EQ(map.Get("k40"), "notok");
}

TEST(ConcurrentMap, EraseIfRemovesOnlyMatchingKeysAcrossShards) {
  ConcurrentMap<int> map;
  for (int i = 0; i < 500; ++i) map.Set("a" + std::to_string(i), i);
  for (int i = 0; i < 500; ++i) map.Set("b" + std::to_string(i), i);
  EXPECT_EQ(map.EraseIf([](const std::string& k) { return k.starts_with("a"); }), 500u);
  for (int i = 0; i < 500; ++i) {
    EXPECT_EQ(map.Get("a" + std::to_string(i)), std::nullopt);
    EXPECT_EQ(map.Get("b" + std::to_string(i)), i);
  }
}

TEST(ConcurrentMap, ConcurrentWritersAndReadersSeeWholeValues) {
  ConcurrentMap<std::string> map;
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string key = "key" + std::to_string(i % 300);
        map.Set(key, std::string(64, static_cast<char>('a' + t)));
        if (auto v = map.Get(key)) {
          // A torn value would mix letters.
          if (v->size() != 64 || v->find_first_not_of((*v)[0]) != std::string::npos) bad = true;
        } else {
          bad = true;  // stored just before; nothing removes it
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(bad);
  std::size_t total = 0;
  for (std::size_t s = 0; s < tarvo::concurrentmap::SHARD_COUNT; ++s) total += map.ShardSize(s);
  EXPECT_EQ(total, 300u);
}

// A bounded map never holds more than its capacity (each shard its share),
// however many distinct keys are stored, and a key used lately survives.
TEST(ConcurrentMap, ABoundedMapKeepsItsSizeUnderEverNewKeys) {
  ConcurrentMap<> map(1000, std::chrono::hours(1));
  map.Set("kept", "ok");
  for (int i = 0; i < 100000; i++) {
    map.Set("topic-" + std::to_string(i), "notok");
    if (i % 5 == 0) {
      ASSERT_EQ(map.Get("kept"), "ok") << i;
    }
  }
  std::size_t total = 0;
  for (std::size_t s = 0; s < tarvo::concurrentmap::SHARD_COUNT; s++) {
    EXPECT_LE(map.ShardSize(s), 10u) << s;
    total += map.ShardSize(s);
  }
  EXPECT_LE(total, 1000u);
  EXPECT_EQ(map.Get("topic-99999"), "notok");
}
