/*
 * Splits points into k clusters by seeding centres, then alternating between assigning points and
 * moving centres. learn drives it: it clears old results, copies the points into a flat array
 * while checking them, tests for enough distinct points, seeds, runs the steps, and fills the
 * results in a last pass. Distances stay squared throughout, since a square root would not change
 * which centre is nearest, so the chosen Distance does not enter the arithmetic.
 */
#include "correlation/clustering/kmeans.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "algoutils/randomness.hpp"

namespace tarvo::correlation::clustering {
namespace {

// Points as one flat array, row after row: the inner loops stay in cache.
struct Flat {
  std::size_t n = 0, d = 0;
  std::vector<double> x;
  const double* row(std::size_t i) const { return x.data() + i * d; }
};

double squared(const double* a, const double* b, std::size_t d) {
  double s = 0;
  for (std::size_t j = 0; j < d; ++j) {
    const double t = a[j] - b[j];
    s += t * t;
  }
  return s;
}

// The lowest-numbered nearest centre (a tie keeps the lower number) and its
// squared distance.
template <std::size_t D>
std::pair<int, double> nearest_fixed(const double* p, const double* centres, std::size_t k) {
  // D is a compile-time constant, so the compiler can unroll the coordinate loop. The answer must
  // agree with `nearest`, including centre 0 when every squared distance overflows to infinity.
  int best = 0;
  double best_d = std::numeric_limits<double>::infinity();
  for (std::size_t c = 0; c < k; ++c) {
    double s = 0;
    for (std::size_t j = 0; j < D; ++j) {
      const double t = p[j] - centres[c * D + j];
      s += t * t;
    }
    if (s < best_d) {
      best_d = s;
      best = static_cast<int>(c);
    }
  }
  return {best, best_d};
}

std::pair<int, double> nearest(const double* p, const double* centres, std::size_t k,
                               std::size_t d) {
  if (d == 2) return nearest_fixed<2>(p, centres, k);
  int best = 0;
  double best_d = std::numeric_limits<double>::infinity();
  for (std::size_t c = 0; c < k; ++c) {
    const double s = squared(p, centres + c * d, d);
    if (s < best_d) {
      best_d = s;
      best = static_cast<int>(c);
    }
  }
  return {best, best_d};
}

// Whether the points hold at least k distinct ones; stops as soon as k are seen.
bool has_distinct(const Flat& f, std::size_t k) {
  // Indices of the first point of each distinct kind. For k = 2 and points (1,1), (1,1), (2,2) it
  // takes 0, passes over 1, takes 2 and stops.
  std::vector<std::size_t> seen;
  for (std::size_t i = 0; i < f.n && seen.size() < k; ++i) {
    bool fresh = true;
    for (std::size_t s : seen)
      if (std::equal(f.row(i), f.row(i) + f.d, f.row(s))) {
        fresh = false;
        break;
      }
    if (fresh) seen.push_back(i);
  }
  return seen.size() >= k;
}

// Greedy k-means++: each further centre is the best of a few candidates drawn
// with probability proportional to the squared distance to the nearest centre
// chosen so far.
std::vector<double> seed_centres(const Flat& f, std::size_t k) {
  // The cast drops the fraction: k = 2 gives 2 + 0 candidates, k = 8 gives 2 + 2.
  const std::size_t trials = 2 + static_cast<std::size_t>(std::log(static_cast<double>(k)));
  // A draw added, dropped or moved in here changes the clusters that a fixed seed gives.
  return algoutils::with_reseeded([&](algoutils::Draws& draws) {
    std::vector<double> centres;
    centres.reserve(k * f.d);
    const std::size_t first = draws.index(f.n);
    centres.insert(centres.end(), f.row(first), f.row(first) + f.d);
    std::vector<double> closest(f.n);
    double pot = 0;
    // pot must stay the sum of `closest`, or the draws below are no longer proportional to it.
    for (std::size_t i = 0; i < f.n; ++i) pot += closest[i] = squared(f.row(i), f.row(first), f.d);
    std::vector<double> trial(f.n), best_closest(f.n);
    for (std::size_t c = 1; c < k; ++c) {
      double best_pot = std::numeric_limits<double>::infinity();
      std::size_t best_index = 0;
      for (std::size_t t = 0; t < trials; ++t) {
        // With closest {0, 1, 3}, pot 4 and a draw of 0.5, r is 2: the running sum goes 1, then 4,
        // so point 2 is picked.
        const double r = draws.uniform() * pot;
        double acc = 0;
        std::size_t pick = f.n;
        std::size_t last_positive = 0;
        for (std::size_t i = 0; i < f.n; ++i) {
          // A point lying on a chosen centre has distance 0; passing over it keeps the walk from
          // picking that place again.
          if (closest[i] <= 0) continue;
          last_positive = i;
          acc += closest[i];
          if (acc > r) {
            pick = i;
            break;
          }
        }
        if (pick == f.n) pick = last_positive;  // rounding at the very end of the sum
        double candidate_pot = 0;
        // trial[i] is what closest[i] would become with this candidate added. The lowest total
        // wins, and the earlier candidate on a tie.
        for (std::size_t i = 0; i < f.n; ++i)
          candidate_pot += trial[i] = std::min(closest[i], squared(f.row(i), f.row(pick), f.d));
        if (candidate_pot < best_pot) {
          best_pot = candidate_pot;
          best_index = pick;
          // Swapping saves a copy; the stale values left in `trial` are all overwritten by the
          // next candidate.
          best_closest.swap(trial);
        }
      }
      centres.insert(centres.end(), f.row(best_index), f.row(best_index) + f.d);
      closest.swap(best_closest);
      pot = best_pot;
    }
    return centres;
  });
}

}  // namespace

std::string_view distance_name(Distance d) {
  return d == Distance::Euclidean ? "EuclideanDistance" : "EuclideanDistanceSquared";
}

Distance distance_for(std::int64_t distancealgo) {
  return distancealgo == 1 ? Distance::Euclidean : Distance::EuclideanSquared;
}

std::expected<KMeans, std::string> KMeans::configure(std::int64_t iterations, std::int64_t k,
                                                     Distance distance) {
  if (iterations < 1) return std::unexpected("Number of iterations cannot be less than 1");
  // learn relies on this when it casts k_ to an unsigned size and seed_centres when it takes the
  // logarithm.
  if (k < 2) return std::unexpected("Number of clusters cannot be less than 2");
  return KMeans(iterations, k, distance);
}

std::expected<void, std::string> KMeans::learn(const std::vector<Point>& points) {
  // Cleared before the checks, so a refused input does not leave the results of an earlier call.
  centres_.clear();
  seeds_.clear();
  sizes_.clear();
  guesses_.clear();
  inertia_ = 0;
  steps_ = 0;
  if (points.empty()) return std::unexpected("No points to cluster");
  Flat f;
  f.n = points.size();
  f.d = points.front().size();
  if (f.d == 0) return std::unexpected("A point has no coordinates");
  f.x.reserve(f.n * f.d);
  for (const Point& p : points) {
    // Flat finds row i at i * d, so one point of another length would shift every row after it.
    if (p.size() != f.d) return std::unexpected("Points of different dimensions");
    for (double v : p) {
      if (!std::isfinite(v)) return std::unexpected("A point holds a value that is not finite");
      f.x.push_back(v);
    }
  }
  const auto k = static_cast<std::size_t>(k_);
  // Too few distinct points count as success with empty results, and the seeding is not entered.
  if (!has_distinct(f, k)) return {};

  std::vector<double> centres = seed_centres(f, k);
  // Copied now because the loop below moves `centres` in place.
  seeds_.resize(k);
  for (std::size_t c = 0; c < k; ++c)
    seeds_[c].assign(centres.begin() + static_cast<std::ptrdiff_t>(c * f.d),
                     centres.begin() + static_cast<std::ptrdiff_t>((c + 1) * f.d));
  // No centre has number -1, so the first step always counts as a change and the means are
  // computed at least once.
  std::vector<int> label(f.n, -1);
  std::vector<double> sums(k * f.d);
  std::vector<std::int64_t> counts(k);
  bool changed = true;
  while (changed && steps_ < iterations_) {
    ++steps_;
    changed = false;
    for (std::size_t i = 0; i < f.n; ++i) {
      const int c = nearest(f.row(i), centres.data(), k, f.d).first;
      if (c != label[i]) {
        label[i] = c;
        changed = true;
      }
    }
    // Unchanged labels would give the same means again. The step that finds this out is still
    // counted in steps_.
    if (!changed) break;
    std::fill(sums.begin(), sums.end(), 0.0);
    std::fill(counts.begin(), counts.end(), 0);
    for (std::size_t i = 0; i < f.n; ++i) {
      const auto c = static_cast<std::size_t>(label[i]);
      ++counts[c];
      for (std::size_t j = 0; j < f.d; ++j) sums[c * f.d + j] += f.row(i)[j];
    }
    for (std::size_t c = 0; c < k; ++c)
      if (counts[c] > 0)  // an empty cluster keeps its centre
        for (std::size_t j = 0; j < f.d; ++j)
          centres[c * f.d + j] = sums[c * f.d + j] / static_cast<double>(counts[c]);
  }
  // The limit may stop the loop right after centres moved: the answer is the
  // assignment to the centres given back.
  sizes_.assign(k, 0);
  guesses_.resize(f.n);
  for (std::size_t i = 0; i < f.n; ++i) {
    const auto [c, dist] = nearest(f.row(i), centres.data(), k, f.d);
    // nearest counts from 0, the numbers given out from 1.
    guesses_[i] = c + 1;
    ++sizes_[static_cast<std::size_t>(c)];
    inertia_ += dist;
  }
  centres_.resize(k);
  for (std::size_t c = 0; c < k; ++c)
    centres_[c].assign(centres.begin() + static_cast<std::ptrdiff_t>(c * f.d),
                       centres.begin() + static_cast<std::ptrdiff_t>((c + 1) * f.d));
  return {};
}

}  // namespace tarvo::correlation::clustering
