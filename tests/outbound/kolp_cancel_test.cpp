// An engine call gives up when the request it serves has lost its client,
// instead of holding the thread for the engine's whole time-out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <thread>

#include "core/request_gone.hpp"
#include "outbound/kolp/kolp.hpp"
#include "support/kolp_standin.hpp"

namespace {

using namespace std::chrono_literals;
namespace kolp = tarvo::outbound::kolp;

TEST(KolpCancel, ASilentEngineIsLeftWhenTheCallerHasGone) {
  tarvo::test::KolpStandIn engine;
  engine.set("/hyperpredict", {.mode = tarvo::test::KolpStandIn::Mode::hang});
  // The large time-out keeps the engine's own limit from ending the call first; the error text
  // checked below shows which of the two did.
  kolp::KolpCall call{.kolphost = tarvo::test::KolpStandIn::kHost,
                      .kolpport = engine.port(),
                      .path = kolp::KolpPath::hyperpredict,
                      .query = {{"algokey", "a"}},
                      .timeout = 600};
  const auto started = std::chrono::steady_clock::now();
  // Atomic because the leave thread writes it while the probe given to RequestGoneScope reads it.
  std::atomic<bool> gone{false};
  std::thread leave([&] {
    std::this_thread::sleep_for(1s);
    gone = true;
  });
  std::expected<kolp::KolpReply, kolp::KolpError> r;
  {
    // The scope is closed before the join, and its lambda refers to gone, which outlives it.
    tarvo::core::RequestGoneScope scope([&] { return gone.load(); });
    r = kolp::call_kolp(call);
  }
  leave.join();
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, kolp::KolpFailure::not_sent);
  EXPECT_EQ(r.error().text, "the caller has gone: the call was given up");
  // The flag is set after about 1 s; the other 29 s are slack for a slow machine.
  EXPECT_LT(took, 30s) << "the call waited for the engine";
}

}  // namespace
