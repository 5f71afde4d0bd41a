// One set of worker threads shared by every call of the process.
//
// Some leaf tasks hold a scarce resource while they run: a partition read has a
// Kafka client of its own, with its threads and sockets. When each call brings
// its own threads for them, concurrent calls multiply the count; here they
// share one budget instead. The calls waiting for workers take turns, one
// task each, in the order they came: a call of a few tasks starts at once
// beside one of thousands instead of waiting for all of them.
//
// Tasks are leaves: one must never wait for another task of the same pool (a
// worker would then wait for a worker). Workers start when tasks wait for
// them and leave after two idle seconds, so a burst leaves no threads behind.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "core/bounded_run.hpp"

namespace tarvo::core {

class SharedWorkers {
 public:
  // `name`: the workers' thread name, at most 15 bytes ("tarvo-reads").
  SharedWorkers(std::size_t workers, std::string name);
  ~SharedWorkers();
  SharedWorkers(const SharedWorkers&) = delete;
  SharedWorkers& operator=(const SharedWorkers&) = delete;

  // Runs task(i) once for every i in [0, n) on the shared workers and returns
  // when every one has finished or was passed over. Before each task starts,
  // `skip` (when given) is asked: true passes that task over (a call whose
  // client has gone). A task that throws does not stop the others; failures
  // come back ordered by index. When the system refuses every worker thread,
  // the calling thread runs its own tasks.
  [[nodiscard]] std::vector<TaskFailure> run(std::size_t n,
                                             const std::function<void(std::size_t)>& task,
                                             const std::function<bool()>& skip = {});

  // The most tasks that run at once.
  std::size_t workers() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarvo::core
