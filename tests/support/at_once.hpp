// Calls that really run at once: n threads, each ready with what it needs,
// released together from a latch, so that none starts before all are there.
//
//   auto replies = tarvo::test::at_once(3, [&](std::size_t i) { return post(i); });
//
// The results come back in the order of the calls' indexes.
#pragma once

#include <cstddef>
#include <latch>
#include <thread>
#include <type_traits>
#include <vector>

namespace tarvo::test {

template <typename Call>
auto at_once(std::size_t n, Call call) -> std::vector<std::invoke_result_t<Call&, std::size_t>> {
  std::vector<std::invoke_result_t<Call&, std::size_t>> results(n);
  std::latch ready(static_cast<std::ptrdiff_t>(n));
  {
    std::vector<std::jthread> threads;
    threads.reserve(n);
    for (std::size_t i = 0; i < n; i++)
      threads.emplace_back([&, i] {
        ready.arrive_and_wait();
        results[i] = call(i);
      });
  }  // every call has ended here
  return results;
}

}  // namespace tarvo::test
