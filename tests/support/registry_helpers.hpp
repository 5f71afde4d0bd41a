// Small helpers for tests of the registry's callers: a working directory with
// its own tarvo.db, and direct registry calls to set records up and read them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "core/settings.hpp"
#include "support/files.hpp"
#include "support/fixtures.hpp"
#include "tarvodb/tarvodb.hpp"

namespace tarvo::test {

// A test whose working directory is a fresh folder (with tarvologs).
class WorkDir : public ::testing::Test {
 protected:
  void SetUp() override {
    core::reset_settings_for_testing();
    std::filesystem::create_directory(dir_.path() / "tarvologs");
    cwd_.emplace(dir_.path());
  }
  const std::filesystem::path& path() const { return dir_.path(); }

  TempDir dir_;
  std::optional<ScopedCwd> cwd_;
};

inline std::string reg(const std::string& bucket, int op, const std::string& arg = "") {
  return tarvodb::Opendb("tarvo.db", bucket, op, arg).text();
}

// Registers a topic directly (operation 51) and returns its producer id.
inline std::string register_topic(const std::string& topic) {
  const auto r = tarvodb::Opendb("tarvo.db", topic, 51,
                                 R"({"Companyname":"c","Contactname":"n","Contactemail":"e@x",)"
                                 R"("Location":"l","Description":"d","Algotopic":")" +
                                     topic + R"(","Partitions":1,"Replicationfactor":1})");
  return r.text();
}

// Subscribes a consumer to a registered topic (operation 5); its consumer id.
inline std::string subscribe(const std::string& topic, const std::string& email = "e@x") {
  const std::string reply =
      tarvodb::Opendb("tarvo.db", "", 5,
                      R"({"Companyname":"c","Contactname":"n","Contactemail":")" + email +
                          R"(","Location":"l","Description":"d",)"
                          R"("Algotopic":")" +
                          topic + R"(","Producerid":"p"})")
          .text();
  const auto start = reply.find("ConsumerId-");
  if (start == std::string::npos) return "";
  return reply.substr(start, 45);
}

}  // namespace tarvo::test

#include "tarvodb/store.hpp"

namespace tarvo::test {

// One key of a record straight from the file; nullopt when missing.
inline std::optional<std::string> stored(const std::string& bucket, const std::string& key) {
  auto store = tarvodb::StoreFile::open("tarvo.db");
  EXPECT_TRUE(store) << store.error();
  if (!store) return std::nullopt;
  std::optional<std::string> out;
  auto r = store->read([&](tarvodb::Txn& t) { out = t.get(bucket, key); });
  EXPECT_TRUE(r) << r.error();
  return out;
}

// Makes tarvo.db unusable (a folder in its place) and back.
inline void break_store() {
  std::filesystem::rename("tarvo.db", "tarvo.db.saved");
  std::filesystem::create_directory("tarvo.db");
}
inline void mend_store() {
  std::filesystem::remove("tarvo.db");
  std::filesystem::rename("tarvo.db.saved", "tarvo.db");
}

}  // namespace tarvo::test
