// The service's start-up Kafka configurations and producer pair, opened on
// the plain listener of cluster S (ONPREM=1: requests use enabletls 0), and
// cleared again after the test.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/settings.hpp"
#include "kafka/kafkaconfig.hpp"
#include "kafka/kafkaproducer/kafkaproducer.hpp"
#include "kafka/kafkaproducer/kafkastartup.hpp"
#include "support/fixtures.hpp"
#include "support/log_capture.hpp"

namespace tarvo::test {

// Sets the broker list, ONPREM=1 and then `extra`, and opens the pair as
// start-up does. Fails the calling test with start-up's output when it cannot.
inline void open_plain_startup_producers(
    const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  tarvo::core::set_setting("KAFKA_CONNECT_BOOTSTRAP_SERVERS", kafka_plain().bootstrap);
  tarvo::core::set_setting("ONPREM", "1");
  for (const auto& [key, value] : extra) tarvo::core::set_setting(key, value);
  tarvo::test::start_log_capture();
  tarvo::kafka::make_startup_kafka_configs();
  const bool opened = tarvo::kafka::open_startup_producers();
  const std::string out = tarvo::test::stop_log_capture();
  ASSERT_TRUE(opened) << out;
}

// Drops the producers and the start-up configurations.
inline void close_startup_producers() {
  tarvo::kafka::set_main_producers({});
  tarvo::kafka::set_startup_kafka_configs(nullptr, nullptr, std::nullopt, std::nullopt);
}

}  // namespace tarvo::test
