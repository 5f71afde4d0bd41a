// A registry store in a fresh working directory, with helpers that call
// Opendb while capturing its log lines and that read records back directly.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/settings.hpp"
#include "support/fixtures.hpp"
#include "support/log_capture.hpp"
#include "tarvodb/store.hpp"
#include "tarvodb/tarvodb.hpp"
#include "tarvodb/testing.hpp"

namespace tarvo::test {

using Record = std::map<std::string, std::string>;

struct Call {
  tarvodb::OpendbResult result;
  // Log lines as "LEVEL message" (time dropped); plain lines as printed.
  // Lines of the settings reader are left out.
  std::vector<std::string> lines;
};

// "[time] LEVEL [message]" -> "LEVEL message"; other lines unchanged.
inline std::string strip_time(const std::string& line) {
  if (line.empty() || line.front() != '[') return line;
  auto close = line.find("] ");
  if (close == std::string::npos) return line;
  std::string rest = line.substr(close + 2);
  auto open = rest.find(" [");
  if (open == std::string::npos || rest.back() != ']') return line;
  return rest.substr(0, open) + " " + rest.substr(open + 2, rest.size() - open - 3);
}

class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest() : cwd_(dir_.path()) {
    std::ofstream(dir_.path() / "tarvo.env") << "KAFKA_ZOOKEEPER_CONNECT=zk1:2181\n";
    core::reset_settings_for_testing();
  }
  ~RegistryTest() override {
    tarvodb::testing::set_id_source(nullptr);
    tarvodb::testing::set_after_put_hook(nullptr);
    tarvodb::testing::set_initial_map_size(0);
  }

  Call call(std::int64_t code, const std::string& bkname = "", const std::string& alginfo = "") {
    tarvo::test::start_log_capture();
    Call c;
    c.result = tarvodb::Opendb("tarvo.db", bkname, code, alginfo);
    std::istringstream out(tarvo::test::stop_log_capture());
    for (std::string line; std::getline(out, line);) {
      std::string s = strip_time(line);
      if (s.starts_with("INFO DotEnvVariable") || s.starts_with("ERROR DotEnvVariable")) continue;
      c.lines.push_back(s);
    }
    return c;
  }
  // The reply bytes of a call ("" when none).
  std::string text(std::int64_t code, const std::string& bkname = "",
                   const std::string& alginfo = "") {
    return call(code, bkname, alginfo).result.text();
  }

  // Reads a bucket straight from the file; nullopt when it does not exist.
  static std::optional<Record> record(const std::string& bucket,
                                      const std::string& file = "tarvo.db") {
    auto store = tarvodb::StoreFile::open(file);
    EXPECT_TRUE(store) << store.error();
    if (!store) return std::nullopt;
    std::optional<Record> out;
    auto r = store->read([&](tarvodb::Txn& t) {
      if (!t.has_bucket(bucket)) return;
      out.emplace();
      // Every key the operations can write.
      for (const char* k : kAllKeys)
        if (auto v = t.get(bucket, k)) (*out)[k] = *v;
      if (auto v = t.get(bucket, bucket)) (*out)[bucket] = *v;
    });
    EXPECT_TRUE(r) << r.error();
    return out;
  }
  static std::vector<std::string> buckets(const std::string& file = "tarvo.db") {
    std::vector<std::string> names;
    auto store = tarvodb::StoreFile::open(file);
    EXPECT_TRUE(store) << store.error();
    if (!store) return names;
    auto r = store->read([&](tarvodb::Txn& t) {
      t.for_each_bucket([&](const std::string& n) { names.push_back(n); });
    });
    EXPECT_TRUE(r) << r.error();
    return names;
  }
  // Writes a record directly (for states the operations cannot make).
  static void put_record(const std::string& bucket, const Record& kvs,
                         const std::string& file = "tarvo.db") {
    auto store = tarvodb::StoreFile::open(file);
    ASSERT_TRUE(store) << store.error();
    auto r = store->write([&](tarvodb::Txn& t) {
      t.create_bucket(bucket);
      for (const auto& [k, v] : kvs) t.put(bucket, k, v);
    });
    ASSERT_TRUE(r) << r.error();
  }

  static constexpr const char* kAllKeys[] = {"Companyname",
                                             "Brokerhost",
                                             "Brokerport",
                                             "CreatedOn",
                                             "Producerid",
                                             "Zundaalgokey",
                                             "Zundatoken",
                                             "Contactname",
                                             "Contactemail",
                                             "Location",
                                             "Description",
                                             "LastWriteToTopic",
                                             "Algotopic",
                                             "Algotopicstojoin",
                                             "ZUNDAALGOSERVER",
                                             "ZUNDAPORT",
                                             "ZUNDAMICROSERVICE",
                                             "Zookeeper",
                                             "Replicationfactor",
                                             "Partitions",
                                             "Isactive",
                                             "Dependentvariable",
                                             "Activewritedays",
                                             "Independentvariables",
                                             "Byteswritten(Kb)",
                                             "Updated",
                                             "DependentVariable",
                                             "Algokey",
                                             "Algo",
                                             "Deployed",
                                             "Consumerid",
                                             "Groupid",
                                             "LastReadofTopic",
                                             "LastOffsetReadofTopic",
                                             "Activereaddays",
                                             "Bytesread(Kb)",
                                             "Topic",
                                             "Created",
                                             "Groupname",
                                             "Qumoalerts",
                                             "FirstDate",
                                             "Filename",
                                             "TestResultsFile",
                                             "Fieldnames",
                                             "DeployedTo",
                                             "Forecastaccuracy"};

  TempDir dir_;
  ScopedCwd cwd_;
};

// Arguments of a topic registration as the registering caller sends them.
inline std::string topic_args(const std::string& topic, const std::string& extra = "") {
  return R"({"Companyname":"Acme","Brokerhost":"b1","Brokerport":9092,"Created":"2026-12-14T09:00:00Z",)"
         R"("Contactname":"Ann","Contactemail":"ann@acme.test","Location":"Oslo","Description":"readings",)"
         R"("Algotopic":")" +
         topic + R"(","Replicationfactor":3,"Partitions":4)" + extra + "}";
}

inline std::string consumer_args(const std::string& topic,
                                 const std::string& email = "bob@acme.test",
                                 const std::string& extra = "") {
  return R"({"Companyname":"Acme","Brokerhost":"b1","Brokerport":9092,"Created":"2026-12-14T10:00:00Z",)"
         R"("Contactname":"Bob","Contactemail":")" +
         email + R"(","Location":"Bergen","Description":"reader","Algotopic":")" + topic + "\"" +
         extra + "}";
}

}  // namespace tarvo::test
