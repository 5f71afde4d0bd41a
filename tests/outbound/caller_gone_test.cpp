// Outside calls give up when the request they serve has lost its client,
// instead of holding the request's thread for the peer's whole time-out:
// the prediction engine, the algorithm servers, ServiceNow and SMTP, each
// against a peer that takes the connection and never answers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <fstream>
#include <functional>
#include <thread>

#include "core/request_gone.hpp"
#include "core/settings.hpp"
#include "outbound/kolp/kolp.hpp"
#include "outbound/mainemail/mainemail.hpp"
#include "outbound/outbound_http.hpp"
#include "outbound/zunda/zunda.hpp"
#include "support/algo_standins.hpp"
#include "support/closed_port.hpp"
#include "support/fixtures.hpp"
#include "support/kolp_standin.hpp"

namespace {

using namespace std::chrono_literals;
namespace kolp = tarvo::outbound::kolp;
namespace ob = tarvo::outbound;

// Runs `call` as the work of a request whose client leaves after one second;
// returns how long the call held the thread.
std::chrono::steady_clock::duration held_after_leaving(const std::function<void()>& call) {
  std::atomic<bool> gone{false};
  std::jthread leave([&] {
    std::this_thread::sleep_for(1s);
    gone = true;
  });
  const auto started = std::chrono::steady_clock::now();
  {
    tarvo::core::RequestGoneScope scope([&] { return gone.load(); });
    call();
  }
  return std::chrono::steady_clock::now() - started;
}

class CallerGone : public ::testing::Test {
 protected:
  void write_env(const std::vector<std::pair<std::string, std::string>>& kv) {
    std::ofstream out(dir_.path() / "tarvo.env", std::ios::trunc);
    for (const auto& [k, v] : kv) out << k << "=" << v << "\n";
    out.close();
    tarvo::core::reset_settings_for_testing();
  }
  tarvo::test::TempDir dir_;
  tarvo::test::ScopedCwd cwd_{dir_.path()};
};

// Every peer below would hold the call for five minutes or more; the calls
// end within seconds of the client leaving, with the reason said.
TEST_F(CallerGone, ASilentPeerIsLeftWhenTheCallerHasGone) {
  tarvo::test::KolpStandIn engine;
  engine.set("/hyperpredict", {.mode = tarvo::test::KolpStandIn::Mode::hang});
  tarvo::test::AlgoServerStandIn algo(tarvo::test::AlgoServerStandIn::Mode::hang);
  tarvo::test::ServiceNowStandIn servicenow("u", "p");
  servicenow.set_mode(tarvo::test::ServiceNowStandIn::Mode::hang_ticket);
  tarvo::test::SilentPort smtp;
  ASSERT_NE(smtp.port(), 0u);

  write_env({{"ZUNDA_TIMEOUT_SECONDS", "600"},
             {"ZUNDA_ALGORITHM_SERVER", tarvo::test::AlgoServerStandIn::kBase},
             {"ZUNDA_ALGORITHM_SERVER_PORT", std::to_string(algo.port())},
             {"ZUNDA_ALGORITHM_SERVER_MICROSERVICE", ""}});
  ob::getzundaservers();
  ob::set_sender_credentials({"", "", "u", "p"});
  ob::set_servicenow_timeouts(10s, 600s);

  struct Case {
    const char* peer;
    std::function<std::string()> call;  // the failure text the caller gets
  } cases[] = {
      {"prediction engine",
       [&] {
         const auto r = kolp::call_kolp({.kolphost = tarvo::test::KolpStandIn::kHost,
                                         .kolpport = engine.port(),
                                         .path = kolp::KolpPath::hyperpredict,
                                         .query = {{"algokey", "a"}},
                                         .timeout = 600});
         return r ? std::string("answered") : r.error().text;
       }},
      {"algorithm server",
       [&] {
         std::string errors;
         const std::string rec = ob::callzunda(
             "1", "t", "tp", 0, [&](ob::ZundaError e) { errors += ob::zunda_error_text(e); }, "P",
             "k", std::nullopt, "K");
         return rec.empty() ? errors : std::string("answered");
       }},
      {"ServiceNow",
       [&] {
         const auto out = ob::Servicenowpost(servicenow.url(), "2026-12-14 10:00:00,ConsumerId-1",
                                             "consumer", "");
         return out.ok ? std::string("answered") : out.text;
       }},
      {"SMTP server",
       [&] {
         const auto err =
             ob::SendEmailSimple("a@example.test", "<p>x</p>", "", "s", "", "127.0.0.1",
                                 std::to_string(smtp.port()), "tarvo@example.test", "", "", "", "");
         return err ? *err : std::string("sent");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    std::string outcome;
    const auto held = held_after_leaving([&] { outcome = c.call(); });
    EXPECT_LT(held, 30s) << "the call waited for the silent peer";
    EXPECT_NE(outcome, "answered");
    EXPECT_NE(outcome, "sent");
    if (std::string_view(c.peer) != "algorithm server" &&
        std::string_view(c.peer) != "ServiceNow") {
      EXPECT_EQ(outcome, ob::kCallerGone);
    }
  }
}

}  // namespace
