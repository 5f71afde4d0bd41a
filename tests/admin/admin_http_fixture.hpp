// The administration routes served over HTTP on loopback for one test: the
// registry, the token files and tarvologs in the test's own folder, the
// start-up producers on cluster S.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "admin/endpoints.hpp"
#include "core/settings.hpp"
#include "http/routes.hpp"
#include "support/loopback_server.hpp"
#include "support/startup_producers.hpp"
#include "tarvodb/registry_fixture.hpp"

namespace tarvo::test {

inline constexpr const char* kAdminToken =
    "A0123456789012345678901234567890123456789012345678901234567";
inline constexpr const char* kUserToken =
    "U0123456789012345678901234567890123456789012345678901234567";

class AdminHttpTest : public RegistryTest {
 protected:
  void SetUp() override {
    http::unbind_all_routes_for_testing();
    http::reset_busy_for_testing();
    for (auto [file, token] :
         {std::pair{"admin.tok", kAdminToken}, std::pair{"user.tok", kUserToken}}) {
      std::ofstream(file) << token;
      ::chmod(file, 0600);
    }
    std::filesystem::create_directory("tarvologs");  // start-up makes it
    ASSERT_NO_FATAL_FAILURE(open_plain_startup_producers());
    admin::register_admin_routes();
    register_more_routes();
    http_.start();
  }
  void TearDown() override {
    http_.stop();
    http::unbind_all_routes_for_testing();
    close_startup_producers();
    core::reset_settings_for_testing();
  }
  // Routes a test needs besides the administration ones.
  virtual void register_more_routes() {}

  // A POST with the admin token unless the form names one; expects status 200.
  std::string post(const std::string& path, httplib::Params params) {
    if (!params.count("tarvotoken")) params.emplace("tarvotoken", kAdminToken);
    auto r = http_.client(120).Post(path.c_str(), params);
    EXPECT_TRUE(r) << path;
    if (!r) return "<no reply>";
    EXPECT_EQ(r->status, 200) << r->body;
    return r->body;
  }

  LoopbackServer http_;
};

}  // namespace tarvo::test
