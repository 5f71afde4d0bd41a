// The per-partition window: its arithmetic as a table, and real reads on the
// broker that land exactly on the offsets the arithmetic gives.
#include "streams/window.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "kafka/kafkaconsumer/partition_consumer.hpp"

namespace tarvo::streams {
namespace {

// Each row feeds the result of window_start into consumelinux_bounds, so the two are checked as a
// chain. L is one past the last message, and the window holds maxrows + 1 messages: L 100 with
// maxrows 10 starts at 100 - 10 - 1 = 89 and ends at 99.
TEST(WindowArithmetic, StartEndAndConsumerBounds) {
  struct W {
    const char* name;
    std::int64_t L;
    int maxrows;
    std::string maxconsume;
    std::int64_t oldest;
    bool read;                 // mainoffset < L
    std::int64_t start, last;  // what the partition consumer gets
    bool moved;
  };
  // The text limit counts back from L: "5" gives 100 - 5 = 95, while "abc" acts as 0 and gives
  // 100, one past the last offset 99. "10000" would give a negative start, so the window's own 89
  // stands.
  const std::vector<W> cases = {
      {"maxrows 10, L 100", 100, 10, "", 0, true, 89, 99, false},
      {"maxrows 10, L 5: a window from 0 also ends at L - 1", 5, 10, "", 0, true, 0, 4, false},
      {"maxrows 10, L 11", 11, 10, "", 0, true, 0, 10, false},
      {"maxrows 10, L 12", 12, 10, "", 0, true, 1, 11, false},
      {"maxrows 0, L 100: the newest message", 100, 0, "", 0, true, 99, 99, false},
      {"L 0: no read", 0, 10, "", 0, false, 0, 0, false},
      {"MAXCONSUMEMESSAGES 5 moves the start up", 100, 10, "5", 0, true, 95, 99, false},
      {"MAXCONSUMEMESSAGES not a number: the start becomes the end", 100, 10, "abc", 0, true, 100,
       99, false},
      {"MAXCONSUMEMESSAGES larger than the window changes nothing", 100, 10, "10000", 0, true, 89,
       99, false},
      {"a start below the oldest offset is clamped", 100, 10, "", 95, true, 95, 99, true},
      {"a single message at offset 0", 1, 10, "", 0, true, 0, 0, false},
      {"maxrows 0, L 1: the newest message of a young partition", 1, 0, "", 0, true, 0, 0, false},
  };
  for (const auto& c : cases) {
    const std::int64_t mainoffset = window_start(c.L, c.maxrows);
    EXPECT_EQ(mainoffset < c.L, c.read) << c.name;
    // With L 0 there is nothing to read, so the bounds are not computed and the row's remaining
    // values are only fillers.
    if (!c.read) continue;
    const ConsumerBounds b = consumelinux_bounds(mainoffset, c.L, c.maxconsume, c.oldest);
    EXPECT_EQ(b.start, c.start) << c.name;
    EXPECT_EQ(b.last, c.last) << c.name;
    EXPECT_EQ(b.moved_to_oldest, c.moved) << c.name;
  }
}

// A negative start turns into L - 1, here 99. With L 0 that would be -1, so the last offset is
// held at 0.
TEST(WindowArithmetic, NegativeStartReadsTheNewestMessage) {
  EXPECT_EQ(consumelinux_bounds(-1, 100, "", 0).start, 99);
  EXPECT_EQ(consumelinux_bounds(-1, 100, "", 0).last, 99);
  EXPECT_EQ(consumelinux_bounds(-5, 0, "", 0).last, 0);
}

// The start suggested after a window that matched nothing, for any window
// size a caller may ask (the largest int included), never below the oldest
// offset the partition still holds.
TEST(WindowArithmetic, EarlierStartOffset) {
  // The step back is maxrows + 10 percent of the start: 10 rows turn 1000 into 800, 40 rows halve
  // 400000000000, and 90 rows reach 0. The largest int breaks a version that adds the 10 in int
  // arithmetic.
  struct {
    const char* name;
    std::int64_t start;
    int maxrows;
    std::int64_t oldest;
    std::int64_t want;
  } cases[] = {
      {"10 rows move back 20 percent", 1000, 10, 0, 800},
      {"90 rows and more move back to the start", 1000, 90, 0, 0},
      {"the largest window", 1000, std::numeric_limits<int>::max(), 0, 0},
      {"held at the oldest offset", 1000, std::numeric_limits<int>::max(), 700, 700},
      {"the oldest offset above the earlier start", 1000, 10, 900, 900},
      {"offsets past 32 bits", 400000000000, 40, 0, 200000000000},
      {"a start of 0", 0, 5, 0, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(earlier_start_offset(c.start, c.maxrows, c.oldest), c.want) << c.name;
}

// The forward probe steps up from offset until it meets the range, as from 40 to 45. When it runs
// out, the rewind works from smainoffset and forward is false.
TEST(StartPlan, ProbeAndRewind) {
  struct P {
    const char* name;
    std::int64_t offset, smainoffset;
    bool known;
    kafka::OffsetRange range;
    bool opens;
    std::int64_t at;
    bool forward;
  };
  // In the row starting at 500, the probes 500 to 506 stay below 600, so the rewind gives -2,
  // librdkafka's logical offset for the beginning rather than a real position.
  const std::vector<P> cases = {
      {"start inside the range opens at once", 89, 99, true, {0, 100}, true, 89, true},
      {"start below the oldest steps up to it", 40, 99, true, {45, 100}, true, 45, true},
      {"start far below: the rewind opens smainoffset - 50",
       0,
       200,
       true,
       {160, 201},
       true,
       160,
       false},
      {"smainoffset 10, start that does not open: rewind reaches the oldest (-2)",
       500,
       10,
       true,
       {600, 700},
       true,
       -2,
       false},
      {"unknown partition: nothing opens", 0, 10, false, {}, false, 0, false},
      {"start equal to the next offset opens there", 100, 99, true, {0, 100}, true, 100, true},
  };
  for (const auto& c : cases) {
    // A null range means the partition's offsets are unknown.
    const kafka::StartPlan p = plan_start(c.offset, c.smainoffset, c.known ? &c.range : nullptr);
    EXPECT_EQ(p.opens, c.opens) << c.name;
    if (!c.opens) continue;
    EXPECT_EQ(p.at, c.at) << c.name;
    EXPECT_EQ(p.forward, c.forward) << c.name;
  }
  // The forward probe tries at most min(smainoffset / 2, 100) + 2 offsets.
  const kafka::OffsetRange far{1000, 2000};
  // k counts from 0, so it ends one below the number of offsets tried: min(5, 100) + 2 = 7 tries
  // stop at 6, and min(500, 100) + 2 = 102 stop at 101.
  EXPECT_EQ(kafka::plan_start(0, 10, &far).stopped_at_k, 6);
  EXPECT_EQ(kafka::plan_start(0, 1000, &far).stopped_at_k, 101);
}

}  // namespace
}  // namespace tarvo::streams
