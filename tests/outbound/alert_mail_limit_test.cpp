// The shared alert-mail limit: whole-second rule, the first mail of the
// process, frequencies at the edges, one decision at a time, and the mailbox
// rule of the alert address lists.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <thread>
#include <vector>

#include "outbound/mainemail/alert_mail_limit.hpp"

namespace {

namespace mm = tarvo::outbound;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// A settable clock for the limiter; the stored time is forgotten around each test.
class AlertLimitTest : public ::testing::Test {
 protected:
  // The limit's state lives outside the fixture, so a time stored by an earlier test would
  // otherwise decide this test's first mail.
  void SetUp() override {
    mm::reset_alert_mail_limit_for_testing();
    mm::set_alert_clock_for_testing([this] { return now_.load(); });
  }
  void TearDown() override {
    // The clock lambda captures this, so it is replaced before the fixture is destroyed; a later
    // call would otherwise read a dead now_.
    mm::set_alert_clock_for_testing({});
    mm::reset_alert_mail_limit_for_testing();
  }
  // One mailer's round: the test, and the update only when it mails.
  bool try_mail(std::int64_t frequency) {
    // The test and the update share one callback, so no other mailer can decide between them; two
    // separate calls would let two mailers both find the mail due.
    return mm::with_alert_mail_limit([&](mm::AlertMailGate& gate) {
      if (!gate.due(frequency)) return false;
      gate.mark_sent();
      return true;
    });
  }
  void at(Clock::time_point t) { now_ = t; }

  // A whole second, so an offset of 900ms stays in the base second and 1100ms falls in the next.
  static Clock::time_point base() { return Clock::time_point{} + 1'800'000'000s; }
  // Atomic because the concurrent test reaches the clock from many threads.
  std::atomic<Clock::time_point> now_{base()};
};

// With both times cut to whole seconds, a mail goes when their difference is greater than the
// frequency. From 900ms to 1100ms the difference is 1 - 0 = 1, over 0; at 60'999ms it is 60, not
// over 60.
TEST_F(AlertLimitTest, WholeSecondRuleAtFrequencyZeroAndSixty) {
  struct Step {
    std::chrono::milliseconds offset;  // from base()
    std::int64_t frequency;
    bool mails;
  };
  // Each table runs on a fresh limit; steps in order.
  const std::vector<std::pair<const char*, std::vector<Step>>> cases = {
      {"first mail always goes, even with a huge frequency",
       {{0ms, std::numeric_limits<std::int64_t>::max(), true},
        {5000ms, std::numeric_limits<std::int64_t>::max(), false}}},
      {"frequency 0: same whole second held, next second goes",
       {{200ms, 0, true}, {900ms, 0, false}, {999ms, 0, false}, {1000ms, 0, true}}},
      {"frequency 0: crossing into the next second goes though less than a second passed",
       {{900ms, 0, true}, {1100ms, 0, true}}},
      {"frequency 60: 60 whole seconds held, 61 goes",
       {{0ms, 60, true}, {60'999ms, 60, false}, {61'000ms, 60, true}, {61'500ms, 60, false}}},
      {"a held mail does not move the stored time",
       {{0ms, 10, true}, {5000ms, 10, false}, {10'000ms, 10, false}, {11'000ms, 10, true}}},
      {"negative frequency never holds back",
       {{0ms, -1, true}, {0ms, -1, true}, {0ms, std::numeric_limits<std::int64_t>::min(), true}}},
      {"clock stepped back: held until it passes the stored time",
       {{10'000ms, 0, true}, {5000ms, 0, false}, {11'000ms, 0, true}}},
  };
  for (const auto& [name, steps] : cases) {
    // SetUp runs once for the whole test, so each table needs its own reset to begin with no
    // stored time.
    mm::reset_alert_mail_limit_for_testing();
    int i = 0;
    for (const auto& s : steps) {
      at(base() + s.offset);
      // try_mail changes the stored time when it mails, so it runs exactly once per step and a
      // wrong result can upset later steps.
      EXPECT_EQ(try_mail(s.frequency), s.mails) << name << ", step " << i;
      ++i;
    }
  }
}

TEST_F(AlertLimitTest, StoredTimeIsTheWholeSecondOfTheDecision) {
  at(base() + 1700ms);
  EXPECT_TRUE(try_mail(0));
  const auto last = mm::with_alert_mail_limit([](mm::AlertMailGate& g) { return g.last(); });
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, std::chrono::floor<std::chrono::seconds>(base()) + 1s);
}

// A local-time text would read this hour back as an hour earlier.
TEST_F(AlertLimitTest, DaylightSavingChangeNeitherHoldsNorReleases) {
  const char* old = std::getenv("TZ");
  // Copied before setenv, which may invalidate the pointer from getenv; afterwards old serves only
  // as a null check.
  const std::string saved = old ? old : "";
  ::setenv("TZ", "America/New_York", 1);
  ::tzset();
  // 2026-11-01 05:59:59 UTC is 01:59:59 EDT; a second later it is 01:00:00 EST.
  const auto before = Clock::time_point{} + 1'793'512'799s;
  at(before);
  EXPECT_TRUE(try_mail(0));
  at(before + 1s);
  EXPECT_TRUE(try_mail(0));
  // The second mail stored before + 1s, so one second has passed here, and 3602 at the next step,
  // just over 3600.
  at(before + 2s);
  EXPECT_FALSE(try_mail(3600));
  at(before + 3603s);
  EXPECT_TRUE(try_mail(3600));
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

// The clock stands still at base, so after the first mail the other 3199 attempts see a difference
// of 0.
TEST_F(AlertLimitTest, ConcurrentMailersGetOneMailPerWindow) {
  std::atomic<int> mailed{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i)
        if (try_mail(3600)) ++mailed;
    });
  // Destroying a jthread joins it, so the count is final before it is read.
  threads.clear();
  EXPECT_EQ(mailed.load(), 1);
}

TEST(AlertMailbox, PlainMailboxRule) {
  // The last address has 250 + 7 = 257 characters and is refused for length alone; the one with a
  // line break would add a header line to a mail.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"ops@example.test", true},
      {"first.last+tag@mail.example.test", true},
      {"", false},
      {"ops", false},
      {"@example.test", false},
      {"ops@", false},
      {"a@b@example.test", false},
      {"Ops Team <ops@example.test>", false},
      {"<ops@example.test>", false},
      {"ops@example.test\r\nBcc: x@y.test", false},
      {"ops @example.test", false},
      {"\"ops\"@example.test", false},
      {"ops@example..test", false},
      {"ops@.example.test", false},
      {"ops;x@example.test", false},
      {"\xc3\xa9@example.test", false},
      {std::string(250, 'a') + "@b.test", false},
  };
  for (const auto& [address, plain] : cases)
    EXPECT_EQ(mm::is_plain_mailbox(address), plain) << address;
}

}  // namespace
