// The process-wide random generator and the helpers that draw from it.
//
// Contract:
// - One generator (64-bit Mersenne Twister) serves the whole process, guarded
//   by one mutex. Every draw sequence runs under that mutex, so concurrent
//   callers never interleave inside one another's sequence.
// - Callers that start a fresh sequence reseed first (`with_reseeded`); the
//   seed comes from the seed source, in production the current Unix time in
//   nanoseconds. Tests install a fixed source (`set_seed_source`) and then get
//   the same outputs on every run and every machine: the uniform, normal and
//   index draws below are this module's own arithmetic, not the standard
//   library's distributions (whose algorithms differ between libraries).
// - `ShuffleSlice` and `Randomnormals` reseed; the clustering seeding reuses
//   `with_reseeded` with its own draws.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <vector>

namespace tarvo::algoutils {

using SeedSource = std::function<std::uint64_t()>;

// Installs the seed source used by every reseed; nullptr restores Unix nanoseconds.
void set_seed_source(SeedSource source);
// The seed the installed source gives now.
std::uint64_t next_seed();

// A draw sequence on the process generator, valid while the lock is held.
class Draws {
 public:
  explicit Draws(std::mt19937_64& engine) : engine_(engine) {}
  // Uniform in [0, 1) with 53 random bits.
  double uniform();
  // Standard normal (Marsaglia's polar method; the spare value is not kept, so
  // each call consumes its own draws and sequences stay reproducible).
  double normal();
  // Uniform integer in [0, n), n > 0, without modulo bias.
  std::uint64_t index(std::uint64_t n);
  std::uint64_t bits() { return engine_(); }

 private:
  std::mt19937_64& engine_;
};

namespace detail {
std::unique_lock<std::mutex> lock_generator();
std::mt19937_64& generator();
}  // namespace detail

// Reseeds the process generator from the seed source and runs body(Draws&)
// under its lock; returns what body returns.
template <typename Body>
auto with_reseeded(Body&& body) {
  auto lock = detail::lock_generator();
  detail::generator().seed(next_seed());
  Draws draws(detail::generator());
  return body(draws);
}

// Runs body(Draws&) under the lock without reseeding.
template <typename Body>
auto with_generator(Body&& body) {
  auto lock = detail::lock_generator();
  Draws draws(detail::generator());
  return body(draws);
}

// Reseeds, then shuffles a uniformly in place (Fisher-Yates); returns a copy of
// the shuffled list.
std::vector<int> ShuffleSlice(std::vector<int>& a);

// Appends num values m + (0.25*u)*z*m to dist (m, s: mean and population
// deviation of dist; u uniform in [0,1), z standard normal, drawn in that order
// after a reseed) and returns the grown list. An empty dist, a non-finite m or
// s, or num <= 0 leave dist unchanged.
std::vector<double> Randomnormals(std::vector<double>& dist, int num);

}  // namespace tarvo::algoutils
