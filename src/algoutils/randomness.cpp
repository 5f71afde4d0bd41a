/*
 * Keeps one engine and one replaceable seed source for the process, each a static built on first
 * use behind its own mutex. A reseeding call takes the generator lock, asks next_seed for a
 * number, seeds the engine and draws through Draws. next_seed holds the source lock just long
 * enough to copy the source.
 */
#include "algoutils/randomness.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

namespace tarvo::algoutils {
namespace {

std::mutex& generator_mutex() {
  static std::mutex m;
  return m;
}

std::mutex& source_mutex() {
  static std::mutex m;
  return m;
}

SeedSource& installed_source() {
  static SeedSource source;
  return source;
}

std::uint64_t unix_nanos() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace

namespace detail {
std::unique_lock<std::mutex> lock_generator() {
  return std::unique_lock(generator_mutex());
}
std::mt19937_64& generator() {
  static std::mt19937_64 engine(unix_nanos());
  return engine;
}
}  // namespace detail

void set_seed_source(SeedSource source) {
  std::lock_guard lock(source_mutex());
  installed_source() = std::move(source);
}

std::uint64_t next_seed() {
  SeedSource source;
  {
    std::lock_guard lock(source_mutex());
    source = installed_source();
  }
  // Runs on the copy after the source lock is released, so a source may call set_seed_source.
  // with_reseeded still holds the generator lock, so a source that draws from the generator would
  // deadlock.
  return source ? source() : unix_nanos();
}

double Draws::uniform() {
  return static_cast<double>(engine_() >> 11) * 0x1.0p-53;
}

double Draws::normal() {
  for (;;) {
    const double u = 2.0 * uniform() - 1.0;
    const double v = 2.0 * uniform() - 1.0;
    const double s = u * u + v * v;
    // Redraws s = 0, where the logarithm is infinite, and points outside the unit circle, so the
    // engine steps per call vary.
    if (s > 0.0 && s < 1.0) return u * std::sqrt(-2.0 * std::log(s) / s);
  }
}

std::uint64_t Draws::index(std::uint64_t n) {
  // Rejects the top partial block of the 64-bit range so that every index is
  // equally likely.
  const std::uint64_t limit =
      std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % n;
  for (;;) {
    const std::uint64_t x = engine_();
    // For n = 10 the maximum ends in 5, so limit ends in 0 and the six highest values are redrawn.
    if (x < limit) return x % n;
  }
}

std::vector<int> ShuffleSlice(std::vector<int>& a) {
  with_reseeded([&](Draws& d) {
    for (std::size_t i = a.size(); i > 1; --i) {
      const auto j = static_cast<std::size_t>(d.index(i));
      std::swap(a[i - 1], a[j]);
    }
    return 0;
  });
  return a;
}

std::vector<double> Randomnormals(std::vector<double>& dist, int num) {
  if (dist.empty() || num <= 0) return dist;
  double sum = 0;
  for (double x : dist) sum += x;
  const double m = sum / static_cast<double>(dist.size());
  double sq = 0;
  for (double x : dist) sq += (x - m) * (x - m);
  const double s = std::sqrt(sq / static_cast<double>(dist.size()));
  if (!std::isfinite(m) || !std::isfinite(s)) return dist;
  dist.reserve(dist.size() + static_cast<std::size_t>(num));
  with_reseeded([&](Draws& d) {
    for (int i = 0; i < num; ++i) {
      // Separate statements fix the order of the two draws; within one expression the compiler
      // could choose it.
      const double u = d.uniform();
      const double z = d.normal();
      dist.push_back(m + (0.25 * u) * z * m);
    }
    return 0;
  });
  return dist;
}

}  // namespace tarvo::algoutils
