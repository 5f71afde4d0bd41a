// Whether the client of the request this thread serves has gone away.
//
// The HTTP edge installs a check on the thread that runs a request; long work
// asks it between steps and stops when the answer is yes, and work handed to
// other threads takes the check along (run_bounded passes it on to its helper
// threads; a shared pool gets it as the call's skip test). A thread without a
// check (start-up, tests, a batch loop that outlives its caller, which takes
// the check off its thread) is never told its client has gone.
#pragma once

#include <functional>
#include <string_view>

namespace tarvo::core {

using GoneCheck = std::function<bool()>;

// Installs `check` on this thread for the life of the value, restoring the
// one before it afterwards.
class RequestGoneScope {
 public:
  explicit RequestGoneScope(GoneCheck check);
  ~RequestGoneScope();
  RequestGoneScope(const RequestGoneScope&) = delete;
  RequestGoneScope& operator=(const RequestGoneScope&) = delete;

 private:
  GoneCheck previous_;
};

// True once this thread's check says the client has gone.
bool request_gone();
// A copy of this thread's check (empty when none is installed), for work
// that runs on other threads.
GoneCheck request_gone_check();

// Whether a Kafka read made on this thread for the request lost part of
// what it was asked for (a partition it could not read). Readers note the
// loss where they notice it and hand back nothing; the HTTP edge watches the
// request's thread with a scope, so a reply built from such a read is turned
// into an error instead of passing for the whole answer.
void note_read_lost();
// The error text of a reply turned away for such a loss.
inline constexpr std::string_view kReadLostText =
    "Not every partition could be read: no window is returned.";

class ReadLossScope {
 public:
  ReadLossScope();
  ~ReadLossScope();
  ReadLossScope(const ReadLossScope&) = delete;
  ReadLossScope& operator=(const ReadLossScope&) = delete;
  // True once a read on this thread noted a loss while the scope lived.
  bool lost() const;

 private:
  bool previous_;
};

}  // namespace tarvo::core
