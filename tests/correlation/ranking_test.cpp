// Ranking, cross-correlation, display names and raw-data objects.
#include "correlation/ranking.hpp"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.hpp"

namespace c = tarvo::correlation;
using Strings = std::vector<std::string>;

TEST(CorrelationRanking, OrdersByAbsoluteScoreOrAscendingP) {
  const auto pearson = c::gettopcorrs({"a:b:r=0.200", "c:d:r=-0.900", "e:f:r=0.500"}, "pearson", 5);
  EXPECT_EQ(pearson.ranked, (Strings{"c:d:r=-0.900", "e:f:r=0.500", "a:b:r=0.200"}));
  EXPECT_EQ(pearson.all, R"("c:d:r=-0.900","e:f:r=0.500","a:b:r=0.200")");
  EXPECT_EQ(pearson.top, pearson.all);

  const auto ks = c::gettopcorrs({"a:b:p=0.200", "c:d:p=0.010", "e:f:p=0.500"}, "ks", 5);
  EXPECT_EQ(ks.ranked, (Strings{"c:d:p=0.010", "a:b:p=0.200", "e:f:p=0.500"}));

  // Spearman ranks by rho, the first number.
  const auto sp = c::gettopcorrs({"a:b:r=0.300:p=0.001", "c:d:r=0.900:p=0.400"}, "spearman", 5);
  EXPECT_EQ(sp.ranked, (Strings{"c:d:r=0.900:p=0.400", "a:b:r=0.300:p=0.001"}));

  // Equal scores come in ascending entry text.
  const auto ties = c::gettopcorrs({"x:y:r=0.500", "a:b:r=-0.500", "m:n:r=0.500"}, "kendall", 5);
  EXPECT_EQ(ties.ranked, (Strings{"a:b:r=-0.500", "m:n:r=0.500", "x:y:r=0.500"}));
}

TEST(CorrelationRanking, TopCountAndDroppedEntries) {
  const Strings five{"a:b:r=0.100", "c:d:r=0.500", "e:f:r=0.300", "g:h:r=0.900", "i:j:r=0.700"};
  const auto two = c::gettopcorrs(five, "pearson", 2);
  EXPECT_EQ(two.top, R"("g:h:r=0.900","i:j:r=0.700")");
  EXPECT_EQ(two.ranked.size(), 5u);
  EXPECT_EQ(c::gettopcorrs(five, "pearson", 0).top, "");
  EXPECT_EQ(c::gettopcorrs(five, "pearson", -1).top, "");

  const auto dropped = c::gettopcorrs(
      {"a:a:r=0.900", "a:b", "a:b:r0.5", "a:b:r=0.400", "a:b:r=0.400", "c:d:r=junk", "e:f:r=nan"},
      "pearson", 10);
  // Unreadable and NaN scores count as 0 and rank last, in text order.
  EXPECT_EQ(dropped.ranked, (Strings{"a:b:r=0.400", "c:d:r=junk", "e:f:r=nan"}));

  const auto unknown = c::gettopcorrs(five, "Pearson", 10);
  EXPECT_TRUE(unknown.ranked.empty());
  EXPECT_EQ(unknown.all, "");
  EXPECT_EQ(unknown.top, "");
}

TEST(CorrelationCross, NumericPairs) {
  const std::vector<double> up{1, 2, 3, 4, 5};
  const std::vector<double> up2{2, 4, 5, 8, 11};
  const std::vector<double> down{5, 4, 3, 1, 2};

  // Labels drop the type prefix: Kendall_x:y:r=0.900 -> x_y.
  auto r =
      c::docrosscorr("Kendall", {{"Kendall_x:y:r=0.900", up}, {"Kendall_u:v:r=0.800", up2}}, 0, 0);
  ASSERT_EQ(r.size(), 1u);
  // Keys are walked in ascending order, so u:v comes first.
  EXPECT_EQ(r["Kendall"], (Strings{"u_v:x_y:r=1.000"}));

  // Pairs sharing a series give nothing, whatever the coefficient.
  r = c::docrosscorr("Pearson", {{"Pearson_x:y:r=0.9", up}, {"Pearson_x:z:r=0.9", up}}, 0, 0);
  EXPECT_TRUE(r["Pearson"].empty());
  r = c::docrosscorr("Pearson", {{"Pearson_x:y:r=0.9", up}, {"Pearson_z:y:r=0.9", up}}, 0, 0);
  EXPECT_TRUE(r["Pearson"].empty());

  // rthresh 0 is a real threshold here: -0.9 is refused.
  r = c::docrosscorr("Pearson", {{"Pearson_a:b:r=0.9", up}, {"Pearson_c:d:r=0.9", down}}, 0, 0);
  EXPECT_TRUE(r["Pearson"].empty());
  r = c::docrosscorr("Pearson", {{"Pearson_a:b:r=0.9", up}, {"Pearson_c:d:r=0.9", down}}, -1, 0);
  EXPECT_EQ(r["Pearson"], (Strings{"a_b:c_d:r=-0.900"}));

  // Spearman with pthresh 0 admits only p 0 (kept as 0, not 0.001).
  r = c::docrosscorr("Spearman", {{"Spearman_a:b:r=1:p=0", up}, {"Spearman_c:d:r=1:p=0", up2}}, 0,
                     0);
  EXPECT_EQ(r["Spearman"], (Strings{"a_b:c_d:r=1.000:p=0.000"}));
  const std::vector<double> ref{2, 1, 4, 3, 5};
  r = c::docrosscorr("Spearman", {{"Spearman_a:b:r=1:p=0", up}, {"Spearman_c:d:r=1:p=0", ref}}, 0,
                     0);
  EXPECT_TRUE(r["Spearman"].empty());
  r = c::docrosscorr("Spearman", {{"Spearman_a:b:r=1:p=0", up}, {"Spearman_c:d:r=1:p=0", ref}}, 0,
                     0.2);
  EXPECT_EQ(r["Spearman"], (Strings{"a_b:c_d:r=0.800:p=0.104"}));

  // Fewer than two numbers after the cut: no coefficient, no entry.
  r = c::docrosscorr("Pearson", {{"Pearson_a:b:r=0.9", {1}}, {"Pearson_c:d:r=0.9", up}}, -1, 0);
  EXPECT_TRUE(r["Pearson"].empty());

  // A type no key carries, and an unknown type: the type with an empty list.
  r = c::docrosscorr("Kendall", {{"Pearson_a:b:r=0.9", up}, {"Pearson_c:d:r=0.9", up2}}, -1, 0);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(r["Kendall"].empty());
  r = c::docrosscorr("ks", {{"ks_a:b:p=0.9", up}, {"ks_c:d:p=0.9", up2}}, -1, 1);
  EXPECT_TRUE(r["ks"].empty());
}

TEST(CorrelationCross, TextPairs) {
  const c::CrossMapNlp texts{
      {"a:b", {"heart rate", "x"}}, {"ab:c", {"heart rate", "y"}}, {"c:d", {"heart rate", "z"}}};
  const auto r = c::docrosscorrnlp("NLP", texts, 0.5, 0);
  // a:b and ab:c overlap ("a" occurs in "ab:c"); so do ab:c and c:d.
  EXPECT_EQ(r.at("NLP"), (Strings{"a_b:c_d_heart-rate:r=1.000:k=heart-rate"}));
  EXPECT_TRUE(c::docrosscorrnlp("Pearson", texts, 0.5, 0).at("Pearson").empty());
  // Above the threshold nothing is named, so no entry.
  EXPECT_TRUE(c::docrosscorrnlp("NLP", texts, 1.0, 0).at("NLP").empty());
}

TEST(CorrelationNames, GetIdentifier) {
  struct Case {
    const char* id1;
    const char* id2;
    std::vector<std::int64_t> pos;
    const char* t1;
    const char* t2;
    const char* want1;
    const char* want2;
  };
  for (const auto& k : std::vector<Case>{
           {"north~a~t", "south~b~t", {0, 5}, "avg", "max", "north_avg", "south_max"},
           {"north~a~t", "south~b~t", {0, 1}, "", "", "north-a", "south-b"},
           {"north~a~t", "south~b~t", {-1}, "avg", "max", "", ""},
           {"north~a~t", "south~b~t", {}, "avg", "max", "", ""},
           {"north~a~t", "south~b~t", {-1, 2}, "avg", "", "t_avg", "t"},
           {"north", "south~b~t", {0}, "avg", "max", "north", "south~b~t"},
           {"", "south~b~t", {0}, "avg", "max", "", "south~b~t"},
       }) {
    const auto [n1, n2] = c::getidentifier(k.id1, k.id2, k.pos, k.t1, k.t2);
    EXPECT_EQ(n1, k.want1) << k.id1 << " " << k.id2;
    EXPECT_EQ(n2, k.want2) << k.id1 << " " << k.id2;
  }
}

TEST(CorrelationNames, RawDataObjects) {
  EXPECT_EQ(c::formatcorrdata("a:b", "c", {1, 2.5}, {3}),
            R"({"Var1":"ab","Data1":[1.000,2.500],"Var2":"c","Data2":[3.000]},)");
  EXPECT_EQ(c::formatcorrdata("a", "b", {}, {}),
            R"({"Var1":"a","Data1":[],"Var2":"b","Data2":[]},)");
  // Quotes in names and non-finite values keep the object JSON.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto odd = c::formatcorrdata("say \"hi\"", "back\\slash", {nan, 1}, {2});
  EXPECT_TRUE(tarvo::json::is_valid(odd.substr(0, odd.size() - 1))) << odd;
  EXPECT_EQ(odd.find("nan"), std::string::npos);

  EXPECT_EQ(c::formatcorrdatanlp("a:b", "c", {"heart rate", "x\"y"}, {"z"}),
            R"({"Var1":"ab","Data1":["heart rate","x\"y"],"Var2":"c","Data2":["z"]},)");
}
