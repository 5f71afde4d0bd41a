// The start of a test that calls the engine endpoints over loopback HTTP from
// a folder of its own (the current folder): settings and bound routes
// cleared, the topic cache emptied, "tarvologs" and "algos" made, user.tok
// holding `token`, and the plain start-up producers open (a fatal failure of
// the calling test when they cannot be). The test binds its routes after.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "core/settings.hpp"
#include "http/routes.hpp"
#include "persist/topicactive.hpp"
#include "support/startup_producers.hpp"

namespace tarvo::test {

inline void prepare_endpoint_folder(const std::filesystem::path& dir, const std::string& token) {
  tarvo::core::reset_settings_for_testing();
  tarvo::http::unbind_all_routes_for_testing();
  tarvo::persist::clear_topic_cache_for_testing();
  std::filesystem::create_directory(dir / "tarvologs");
  std::filesystem::create_directory(dir / "algos");
  std::ofstream(dir / "user.tok") << token;
  ASSERT_NO_FATAL_FAILURE(open_plain_startup_producers());
}

}  // namespace tarvo::test
