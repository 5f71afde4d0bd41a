// A database of its own for each test, on the test MariaDB server.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "persist/qeltable.hpp"
#include "support/fixtures.hpp"

namespace tarvo::test {

// MysqlConfig for the test server and a database name nobody else uses; the
// database is dropped when the fixture ends.
class QelDatabase {
 public:
  QelDatabase() {
    auto s = mysql_settings();
    config_.hostname = s.host + ":" + std::to_string(s.port);
    config_.user = s.user;
    config_.password = s.password;
    config_.drivername = "mysql";
    config_.database = unique_prefix("qel");
    base_ = config_.database;
    config_.timeouts.connect = std::chrono::seconds(5);
    config_.timeouts.read = std::chrono::seconds(20);
    config_.timeouts.write = std::chrono::seconds(20);
  }
  ~QelDatabase() {
    try {
      MysqlConnection admin;
      admin.exec("DROP DATABASE IF EXISTS `" + base_ + "`");
    } catch (...) {
    }
  }
  QelDatabase(const QelDatabase&) = delete;
  QelDatabase& operator=(const QelDatabase&) = delete;

  persist::MysqlConfig& config() { return config_; }
  const std::string& name() const { return base_; }

  // An open handle (database and table created on first use).
  persist::Handle open() {
    auto h = persist::opendb(config_);
    if (!h) {
      ADD_FAILURE() << "opendb: " << h.error().text;
      throw std::runtime_error(h.error().text);
    }
    return std::move(*h);
  }

  // First column of a query on this database, through a separate connection.
  std::vector<std::string> column(const std::string& sql) {
    MysqlConnection c(base_);
    return c.column(sql);
  }
  void exec(const std::string& sql) {
    MysqlConnection c(base_);
    c.exec(sql);
  }

 private:
  persist::MysqlConfig config_;
  std::string base_;  // the name made here, dropped at the end
};

}  // namespace tarvo::test
