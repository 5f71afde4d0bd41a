// k-means over points in the plane (or any fixed dimension) with Lloyd's
// iterations and k-means++ seeding.
//
// Contract:
// - `configure` checks the iteration limit first ("Number of iterations
//   cannot be less than 1"), then k ("Number of clusters cannot be less than
//   2"). Euclidean and squared Euclidean distance give the same assignments;
//   the choice only names the algorithm.
// - `learn` seeds with greedy k-means++ (2 + floor(ln k) candidates per
//   centre, the one that lowers the total squared distance most is kept),
//   drawing from the process generator after one reseed through its seed
//   source, so a fixed source gives the same clusters on every run. Then
//   Lloyd's steps: each point goes to the lowest-numbered nearest centre, each
//   centre moves to the mean of its points (an empty cluster keeps its centre),
//   until no assignment changes or `iterations` steps have run.
// - Fewer distinct points than k: nothing is learnt; `sizes` and `guesses`
//   are empty (the caller reports that no clusters were found).
// - Points must all have the same dimension (at least 1) and finite
//   coordinates; anything else is refused by `learn` with a message.
// - Cluster numbers are 1-based; `sizes()[0]` is the size of cluster 1.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::correlation::clustering {

enum class Distance { Euclidean, EuclideanSquared };

// "EuclideanDistance" or "EuclideanDistanceSquared".
std::string_view distance_name(Distance d);
// distancealgo 1 is Euclidean; every other value squared Euclidean.
Distance distance_for(std::int64_t distancealgo);

using Point = std::vector<double>;

class KMeans {
 public:
  static std::expected<KMeans, std::string> configure(std::int64_t iterations, std::int64_t k,
                                                      Distance distance);

  std::expected<void, std::string> learn(const std::vector<Point>& points);

  // k member counts, cluster 1 first; empty when nothing was learnt.
  const std::vector<std::int64_t>& sizes() const { return sizes_; }
  // One cluster number (1..k) per learnt point, in point order.
  const std::vector<int>& guesses() const { return guesses_; }
  const std::vector<Point>& centres() const { return centres_; }
  // The k-means++ centres the last learn started its steps from.
  const std::vector<Point>& seeds() const { return seeds_; }
  // Sum of squared distances of the points to their centres.
  double inertia() const { return inertia_; }
  // Lloyd steps run by the last learn.
  std::int64_t steps() const { return steps_; }
  std::int64_t k() const { return k_; }
  Distance distance() const { return distance_; }

 private:
  KMeans(std::int64_t iterations, std::int64_t k, Distance d)
      : iterations_(iterations), k_(k), distance_(d) {}
  std::int64_t iterations_;
  std::int64_t k_;
  Distance distance_;
  std::vector<Point> centres_;
  std::vector<Point> seeds_;
  std::vector<std::int64_t> sizes_;
  std::vector<int> guesses_;
  double inertia_ = 0;
  std::int64_t steps_ = 0;
};

}  // namespace tarvo::correlation::clustering
