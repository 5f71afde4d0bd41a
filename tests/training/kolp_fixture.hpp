// The training endpoints over loopback HTTP: windows on cluster S, the engine
// stand-in on loopback, the registry and the model folders in the test's own
// folder. Shared by the training and training-batch tests.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/settings.hpp"
#include "http/routes.hpp"
#include "persist/topicactive.hpp"
#include "streams/endpoints.hpp"
#include "support/algo_standins.hpp"
#include "support/endpoint_folder.hpp"
#include "support/fixtures.hpp"
#include "support/kolp_standin.hpp"
#include "support/loopback_server.hpp"
#include "support/startup_producers.hpp"
#include "tarvodb/store.hpp"
#include "tarvodb/tarvodb.hpp"
#include "training/endpoints.hpp"

namespace tarvo::training::kolptest {

inline constexpr const char* kToken = "user-token-for-kolp-training";

// A registry value, or nothing when the record or key is missing.
inline std::optional<std::string> stored(const std::string& bucket, const std::string& key) {
  auto store = tarvodb::StoreFile::open("tarvo.db");
  if (!store) return std::nullopt;
  // Stays empty if the read fails before the callback runs, so a caller cannot tell that from a
  // missing key.
  std::optional<std::string> out;
  (void)store->read([&](tarvodb::Txn& t) { out = t.get(bucket, key); });
  return out;
}

inline void register_topic(const std::string& topic) {
  // The topic is spliced into the JSON unescaped, so it must hold no quotes or backslashes.
  tarvodb::Opendb("tarvo.db", topic, 51,
                  R"({"Companyname":"c","Contactname":"n","Contactemail":"e@x","Location":"l",)"
                  R"("Description":"d","Algotopic":")" +
                      topic + R"(","Partitions":1,"Replicationfactor":1})");
}

// The recorded engine queries are read with the stand-in's helpers.
using test::keys_of;
using test::value_in;

class KolpFixture : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure inside the helper only returns from the helper; the macro makes SetUp stop
    // too.
    ASSERT_NO_FATAL_FAILURE(test::prepare_endpoint_folder(dir_.path(), kToken));
    streams::register_streams_routes();
    register_training_routes();
    http_.start();
    core::set_setting("WRITETOTARVODB", "1");
    core::set_setting("MINFORECASTACCURACY", "0.85");
    core::set_setting("MAXTRAININGROWS", "");
    produceto_ = test::unique_prefix("kolp_models");
    register_topic(produceto_);
  }
  void TearDown() override {
    // The server stops before its routes, producers and settings are taken away.
    http_.stop();
    http::unbind_all_routes_for_testing();
    test::close_startup_producers();
    core::reset_settings_for_testing();
  }

  // Value records of streams y, a, b for a topic id, 8 differing values each.
  void produce_window(const std::string& main, int topicid) {
    for (int i = 0; i < 8; ++i) {
      // One value per subtopic, in the order y, a, b: for i = 3 and topicid 5 this is
      // "9.500000,12,-3".
      const std::string v = std::to_string(i * 1.5 + topicid) + "," +
                            std::to_string(10 + i * i % 7) + "," + std::to_string(-i * 2 + 3);
      auto r = http_.client(40).Post(
          "/producetotopic", httplib::Params{{"tarvotoken", kToken},
                                             {"topic", main},
                                             {"producerid", "p"},
                                             {"topicid", std::to_string(topicid)},
                                             {"identifier", "line-" + std::to_string(topicid)},
                                             {"subtopics", "y,a,b"},
                                             {"externalprediction", v}});
      ASSERT_TRUE(r && r->status == 200 && r->body.empty());
    }
  }

  // The training form: every required field set, `changes` on top.
  httplib::Params params(std::initializer_list<std::pair<std::string, std::string>> changes = {}) {
    // A map lets a change replace a default, where adding straight to Params would send the key
    // twice. Passing topicid adds a field; passing tarvotoken replaces the valid one. A default
    // can be blanked but not removed.
    std::map<std::string, std::string> p = {{"tarvotoken", kToken},
                                            {"produceto", produceto_},
                                            {"companyname", "acme"},
                                            {"dependentvariable", "y"},
                                            {"independentvariables", "a,b"},
                                            {"kolphost", test::KolpStandIn::kHost},
                                            {"kolpport", std::to_string(kolp_.port())},
                                            {"rollbackoffsets", "48"}};
    for (const auto& [k, v] : changes) p[k] = v;
    httplib::Params out;
    for (const auto& [k, v] : p) out.emplace(k, v);
    return out;
  }
  std::string post(const httplib::Params& p, int want_status = 200,
                   const std::string& target = "/tarvokolptraining") {
    auto r = http_.client(40).Post(target, p);
    // ASSERT_TRUE cannot be used in a function that returns a value, hence the explicit return
    // before r is dereferenced.
    EXPECT_TRUE(r);
    if (!r) return "<no reply>";
    EXPECT_EQ(r->status, want_status);
    return r->body;
  }

  // Must stay the first member: cwd_ and kolp_ are built from its path, and it is destroyed after
  // them.
  test::TempDir dir_;
  test::ScopedCwd cwd_{dir_.path()};
  test::LoopbackServer http_;
  test::KolpStandIn kolp_{dir_.path() / "algos"};
  std::string produceto_;
};

}  // namespace tarvo::training::kolptest
