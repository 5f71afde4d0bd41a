// A working folder with its own registry for alert tests: records are seeded
// through the registry's own create and usage codes, ids come in a fixed
// order ("ZEK-01", "ZEK-02", ...) and the checks' clock is fixed, so state
// files and mails are the same bytes on every run.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "alerts/datediffs/datediffs.hpp"
#include "core/settings.hpp"
#include "support/fixtures.hpp"
#include "support/golden.hpp"
#include "tarvodb/store.hpp"
#include "tarvodb/tarvodb.hpp"
#include "tarvodb/testing.hpp"

namespace tarvo::test {

inline std::string slurp_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void spit_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::chrono::system_clock::time_point utc(int y, unsigned m, unsigned d, int hh = 12,
                                                 int mm = 0) {
  using namespace std::chrono;
  return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm};
}

class AlertsWorkDir : public ::testing::Test {
 protected:
  void SetUp() override {
    core::reset_settings_for_testing();
    std::filesystem::create_directory(dir_.path() / "tarvologs");
    cwd_.emplace(dir_.path());
    tarvodb::testing::set_id_source([this](int) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "ZEK-%02d", ++ids_);
      return std::string(buf);
    });
    set_now(utc(2024, 5, 20));
  }
  void TearDown() override {
    tarvodb::testing::set_id_source(nullptr);
    alerts::datediffs::set_now_source(nullptr);
    cwd_.reset();
  }

  void set_now(std::chrono::system_clock::time_point t) {
    now_ = t;
    alerts::datediffs::set_now_source([t] { return t; });
  }

  struct Contact {
    std::string company = "Acme";
    std::string name = "Ann";
    std::string email = "ann@acme.test";
    std::string location = "DC1";
    std::string description = "orders feed";
    std::string host = "broker1";
    int port = 9092;
  };

  static std::string args(const Contact& c, const std::string& created, const std::string& more) {
    return R"({"Companyname":)" + q(c.company) + R"(,"Contactname":)" + q(c.name) +
           R"(,"Contactemail":)" + q(c.email) + R"(,"Location":)" + q(c.location) +
           R"(,"Description":)" + q(c.description) + R"(,"Brokerhost":)" + q(c.host) +
           R"(,"Brokerport":)" + std::to_string(c.port) + R"(,"Created":)" + q(created) + more +
           "}";
  }
  static std::string q(const std::string& s) {
    std::string out = "\"";
    for (char ch : s) {
      if (ch == '\n') {
        out += "\\n";
        continue;
      }
      if (ch == '"' || ch == '\\') out += '\\';
      out += ch;
    }
    return out + "\"";
  }

  // A topic record (code 51); its producer id.
  std::string add_topic(const std::string& topic, const std::string& created) {
    return add_topic(topic, created, Contact());
  }
  std::string add_topic(const std::string& topic, const std::string& created, const Contact& c) {
    auto r =
        tarvodb::Opendb("tarvo.db", topic, 51,
                        args(c, created, R"(,"Algotopic":)" + q(topic) + R"(,"Partitions":1)"));
    EXPECT_FALSE(r.error) << *r.error;
    return r.text();
  }
  // A consumer record of a topic (code 5); its consumer id.
  std::string add_consumer(const std::string& topic, const std::string& created) {
    return add_consumer(topic, created, Contact());
  }
  std::string add_consumer(const std::string& topic, const std::string& created, const Contact& c) {
    auto r = tarvodb::Opendb("tarvo.db", "", 5, args(c, created, R"(,"Algotopic":)" + q(topic)));
    const std::string text = r.text();
    const auto start = text.find("ConsumerId-");
    EXPECT_NE(start, std::string::npos) << text;
    if (start == std::string::npos) return "";
    return text.substr(start, text.find('"', start) - start);
  }
  // A read of a consumer at a date with a byte count (code 10).
  void add_read(const std::string& cid, const std::string& date, double bytes) {
    for (double b : {0.0, bytes})
      tarvodb::Opendb("tarvo.db", "", 10,
                      R"({"Consumerid":)" + q(cid) + R"(,"Created":)" + q(date) +
                          R"(,"Offset":1,"Activereaddays":1,"Bytesread":)" + std::to_string(b) +
                          "}");
  }
  // A write to a topic at a date with a byte count (code 12).
  void add_write(const std::string& topic, const std::string& date, double bytes) {
    for (double b : {0.0, bytes})
      tarvodb::Opendb("tarvo.db", "TopicId-" + topic, 12,
                      R"({"Created":)" + q(date) + R"(,"Activewritedays":1,"Byteswritten":)" +
                          std::to_string(b) + "}");
  }
  // A record's Isactive straight from the store ("<none>" when missing).
  static std::string isactive(const std::string& bucket) {
    auto store = tarvodb::StoreFile::open("tarvo.db");
    EXPECT_TRUE(store) << store.error();
    if (!store) return "<no store>";
    std::optional<std::string> out;
    auto r = store->read([&](tarvodb::Txn& t) { out = t.get(bucket, "Isactive"); });
    EXPECT_TRUE(r) << r.error();
    return out.value_or("<none>");
  }

  TempDir dir_;
  std::optional<ScopedCwd> cwd_;
  int ids_ = 0;
  std::chrono::system_clock::time_point now_;
};

}  // namespace tarvo::test
