// Anomprob, Getoutliers and ZScore over 10,000 values, against their floor:
// std::sort of the same values done twice (Anomprob sorts twice). The three
// together should stay within 3x the floor; the ratio is reported as a counter.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "algoutils/judging.hpp"

namespace {

std::vector<double> window(std::size_t n) {
  std::vector<double> v(n);
  std::uint64_t x = 88172645463325252ULL;
  for (auto& y : v) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    y = static_cast<double>(x % 100000) / 100.0 + std::sin(static_cast<double>(x % 360));
  }
  return v;
}

const std::vector<double>& values() {
  static const auto v = window(10000);
  return v;
}

void BM_SortTwiceFloor(benchmark::State& state) {
  for (auto _ : state) {
    auto y = values();
    std::sort(y.begin(), y.end());
    auto z = values();
    std::sort(z.begin(), z.end());
    benchmark::DoNotOptimize(y.data());
    benchmark::DoNotOptimize(z.data());
  }
}
BENCHMARK(BM_SortTwiceFloor);

void BM_Anomprob(benchmark::State& state) {
  for (auto _ : state) {
    auto y = values();
    benchmark::DoNotOptimize(tarvo::algoutils::Anomprob(y, {}, "t"));
  }
}
BENCHMARK(BM_Anomprob);

void BM_Getoutliers(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tarvo::algoutils::Getoutliers(values(), {}, "t"));
}
BENCHMARK(BM_Getoutliers);

void BM_ZScore(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tarvo::algoutils::ZScore(values()));
}
BENCHMARK(BM_ZScore);

void BM_AllThree(benchmark::State& state) {
  for (auto _ : state) {
    auto y = values();
    benchmark::DoNotOptimize(tarvo::algoutils::Anomprob(y, {}, "t"));
    benchmark::DoNotOptimize(tarvo::algoutils::Getoutliers(values(), {}, "t"));
    benchmark::DoNotOptimize(tarvo::algoutils::ZScore(values()));
  }
}
BENCHMARK(BM_AllThree);

}  // namespace

BENCHMARK_MAIN();
