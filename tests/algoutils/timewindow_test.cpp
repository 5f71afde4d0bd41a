#include "algoutils/timewindow.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::algoutils {
namespace {

// Runs the body with TZ set to zone, restoring the old value afterwards.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneScope() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(AlgoutilsGettimewindow, SortsInPlaceAndWritesBothForms) {
  ZoneScope utc("UTC");
  std::vector<double> u{3e18, 1e18};
  const TimeWindow w = Gettimewindow(u);
  EXPECT_EQ(w.start_unix, "1000000000000000000");
  EXPECT_EQ(w.end_unix, "3000000000000000000");
  EXPECT_EQ(u, (std::vector<double>{1e18, 3e18}));
  EXPECT_EQ(w.start_local, "2001-09-09 01:46:40 +0000 UTC");
  EXPECT_EQ(w.end_local, "2065-01-24 05:20:00 +0000 UTC");
}

TEST(AlgoutilsGettimewindow, LocalZoneFractionsAndOddEntries) {
  ZoneScope cet("Europe/Berlin");
  struct Case {
    const char* what;
    std::vector<double> u;
    TimeWindow want;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"empty", {}, {}},
      {"fraction of a second, trailing zeros dropped",
       {1709644029500000000.0},
       {"1709644029500000000", "1709644029500000000", "2024-03-05 14:07:09.5 +0100 CET",
        "2024-03-05 14:07:09.5 +0100 CET"}},
      {"summer time",
       {1719835200000000000.0},
       {"1719835200000000000", "1719835200000000000", "2024-07-01 14:00:00 +0200 CEST",
        "2024-07-01 14:00:00 +0200 CEST"}},
      {"a 19-digit time passes through a double",
       {1709633229123456789.0},
       {"1709633229123456768", "1709633229123456768", "2024-03-05 11:07:09.123456768 +0100 CET",
        "2024-03-05 11:07:09.123456768 +0100 CET"}},
      {"NaN and out-of-range entries are never first or last",
       {nan, 2e30, 0, -5e29},
       {"0", "0", "1970-01-01 01:00:00 +0100 CET", "1970-01-01 01:00:00 +0100 CET"}},
      {"only unusable entries", {nan, 1e300}, {}},
      {"before 1970",
       {-1500000000.0},
       {"-1500000000", "-1500000000", "1970-01-01 00:59:58.5 +0100 CET",
        "1970-01-01 00:59:58.5 +0100 CET"}},
  };
  // Each case twice through one set of remembered texts (a call's windows
  // share it): remembered moments must give their own texts, not another's.
  LocalTimeTexts remembered;
  for (int pass = 0; pass < 2; ++pass) {
    for (const Case& c : cases) {
      std::vector<double> plain = c.u, shared = c.u;
      for (const TimeWindow& w : {Gettimewindow(plain), Gettimewindow(shared, remembered)}) {
        EXPECT_EQ(w.start_unix, c.want.start_unix) << c.what;
        EXPECT_EQ(w.end_unix, c.want.end_unix) << c.what;
        EXPECT_EQ(w.start_local, c.want.start_local) << c.what;
        EXPECT_EQ(w.end_local, c.want.end_local) << c.what;
      }
      EXPECT_TRUE(std::equal(plain.begin(), plain.end(), shared.begin(), shared.end(),
                             [](double a, double b) { return a == b || (a != a && b != b); }))
          << c.what << ": both sort the list in place";
    }
  }
}

}  // namespace
}  // namespace tarvo::algoutils
