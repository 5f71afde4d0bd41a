/*
 * Finds the earliest and latest moment in a list of Unix nanoseconds and writes both as decimal
 * and local-time texts. The lists of doubles go through bounds_of, which sorts them and skips
 * entries that do not fit into 64 bits; the integer list needs only the sort. Callers with many
 * windows can pass one LocalTimeTexts, so that a moment they share is converted once.
 */
#include "algoutils/timewindow.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <optional>
#include <utility>

#include "algoutils/stats.hpp"

namespace tarvo::algoutils {
namespace {

// 2^63 as a double: the first value beyond int64.
constexpr double kInt64Limit = 9223372036854775808.0;

// The upper bound is exclusive because 2^63 itself does not fit, while -2^63 does. Casting a
// double outside this range to int64 is undefined.
bool usable(double x) {
  return std::isfinite(x) && x >= -kInt64Limit && x < kInt64Limit;
}

}  // namespace

std::string local_time_text(std::int64_t unix_nanos) {
  std::int64_t secs = unix_nanos / 1'000'000'000;
  std::int64_t frac = unix_nanos % 1'000'000'000;
  // Before 1970 the remainder is negative, so a second is borrowed: -500000000 becomes second -1
  // with a fraction of 500000000.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return {};
  char buf[96];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out(buf, n);
  if (frac != 0) {
    char f[16];
    // The padding to nine digits keeps leading zeros: 50000000 ns is 050000000 and ends as .05.
    std::snprintf(f, sizeof f, "%09lld", static_cast<long long>(frac));
    std::string digits(f);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  n = std::strftime(buf, sizeof buf, " %z %Z", &tm);
  out.append(buf, n);
  return out;
}

namespace {

TimeWindow window_of(std::int64_t a, std::int64_t b) {
  return {std::to_string(a), std::to_string(b), local_time_text(a), local_time_text(b)};
}

// The first and last usable moment of u, which it sorts.
std::optional<std::pair<std::int64_t, std::int64_t>> bounds_of(std::vector<double>& u) {
  if (u.empty()) return std::nullopt;
  sort_values(u);
  const auto first = std::find_if(u.begin(), u.end(), usable);
  const auto last = std::find_if(u.rbegin(), u.rend(), usable);
  // One check covers both searches: if the forward one finds an entry, the backward one does too.
  if (first == u.end()) return std::nullopt;
  return std::pair{static_cast<std::int64_t>(*first), static_cast<std::int64_t>(*last)};
}

}  // namespace

const std::string& LocalTimeTexts::text(std::int64_t unix_nanos) {
  // A new key starts with an empty text and is filled once. The returned reference survives later
  // insertions, since unordered_map does not move its elements.
  auto [it, fresh] = texts_.try_emplace(unix_nanos);
  if (fresh) it->second = local_time_text(unix_nanos);
  return it->second;
}

TimeWindow Gettimewindow(std::vector<double>& u) {
  const auto b = bounds_of(u);
  return b ? window_of(b->first, b->second) : TimeWindow{};
}

TimeWindow Gettimewindow(std::vector<double>& u, LocalTimeTexts& texts) {
  TimeWindow w;
  Gettimewindow(u, texts, w);
  return w;
}

void Gettimewindow(std::vector<double>& u, LocalTimeTexts& texts, TimeWindow& out) {
  const auto b = bounds_of(u);
  if (!b) {
    out.start_unix.clear();
    out.end_unix.clear();
    out.start_local.clear();
    out.end_local.clear();
    return;
  }
  // The longest int64 text has 20 characters, so to_chars cannot run out of room.
  char digits[24];
  out.start_unix.assign(digits, std::to_chars(digits, digits + sizeof digits, b->first).ptr);
  out.end_unix.assign(digits, std::to_chars(digits, digits + sizeof digits, b->second).ptr);
  out.start_local = texts.text(b->first);
  out.end_local = texts.text(b->second);
}

TimeWindow Gettimewindow(std::vector<std::int64_t>& u) {
  if (u.empty()) return {};
  std::sort(u.begin(), u.end());
  return window_of(u.front(), u.back());
}

}  // namespace tarvo::algoutils
