// The reference against the code. docs/endpoints.md against the route table
// and the handlers themselves: every route has its section, every section
// names a route, and each section's token line and key table say what the
// bound handler really binds (names, kinds and defaults in binding order). The
// README's layout against the folders under src/, and every route count the
// README and docs/ give against the table.
//
// The handlers are called in-process with no token (refused before any work)
// while a binding observer records what they bind.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "http/routes.hpp"
#include "server/all_routes.hpp"
#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;
using tarvo::http::Access;
using tarvo::http::BindingObserver;

// One route as a reader of the reference should see it.
struct RouteDoc {
  std::string token;  // what the token line must begin with
  std::vector<std::string> rows;
  // The route whose keys a batch route passes on to each of its passes, as
  // the section names it ("Passed on to every pass: the keys of `/route`");
  // rows after the handler's own may then list keys of that route.
  std::string passes_to;
};

constexpr std::string_view kPassedOn = "Passed on to every pass: the keys of `";

std::string token_line(const BindingObserver& seen) {
  if (!seen.access) return "Token: none";
  const bool guard = seen.tls_guard.value_or(false) &&
                     std::any_of(seen.keys.begin(), seen.keys.end(),
                                 [](const auto& k) { return k.name == "enabletls"; });
  std::string line;
  switch (*seen.access) {
    case Access::AdminOnly:
      line = "Token: admin";
      break;
    case Access::AnyRole:
      line = "Token: admin or user";
      break;
    case Access::ByHandler:
      line = "Token: not checked by the common steps";
      break;
  }
  return guard ? line + "; TLS guard" : line;
}

// A key table row exactly as docs/endpoints.md writes it.
std::string row(const tarvo::http::BoundKey& k) {
  std::string def;
  for (char c : k.default_value) def += c == '|' ? std::string("\\|") : std::string(1, c);
  return "| `" + k.name + "` | " + (k.integer ? "whole number" : "text") + " | " +
         (def.empty() ? std::string() : "`" + def + "`") + " |";
}

std::map<std::string, RouteDoc> what_handlers_bind() {
  tarvo::http::unbind_all_routes_for_testing();
  // The same registrations as the service binary's start-up.
  tarvo::server::register_all_routes();

  std::map<std::string, RouteDoc> out;
  tarvo::http::CounterStore store;
  for (const auto& route : tarvo::http::route_table()) {
    BindingObserver seen;
    tarvo::http::observe_bindings_for_testing(&seen);
    tarvo::http::Request req;
    req.method = "GET";
    req.path = std::string(route.path);
    // A topic, so a handler that refuses an empty one before its steps gets
    // as far as the token check. Defaults are the fields' values before
    // binding, so a value here does not change them.
    req.query = "topic=t";
    req.remote_addr = "127.0.0.1";
    tarvo::http::Reply reply;
    tarvo::http::dispatch(store, req, reply);
    tarvo::http::observe_bindings_for_testing(nullptr);
    RouteDoc d{token_line(seen), {}};
    for (const auto& k : seen.keys) d.rows.push_back(row(k));
    out[std::string(route.path)] = std::move(d);
  }
  tarvo::http::unbind_all_routes_for_testing();
  return out;
}

// The sections of docs/endpoints.md: "## /path" up to the next heading.
std::map<std::string, RouteDoc> what_the_reference_says(const std::string& text) {
  std::map<std::string, RouteDoc> out;
  std::istringstream in(text);
  std::string line;
  RouteDoc* cur = nullptr;
  while (std::getline(in, line)) {
    if (line.rfind("## ", 0) == 0) {
      cur = nullptr;
      std::string name = line.substr(3);
      if (!name.empty() && name.front() == '/') cur = &out[name];
      continue;
    }
    if (line.rfind("# ", 0) == 0) cur = nullptr;
    if (cur == nullptr) continue;
    if (line.rfind("Token: ", 0) == 0 && cur->token.empty()) cur->token = line;
    if (line.rfind(kPassedOn, 0) == 0) {
      const std::string rest = line.substr(kPassedOn.size());
      cur->passes_to = rest.substr(0, rest.find('`'));
    }
    if (line.rfind("| `", 0) == 0) cur->rows.push_back(line);
  }
  return out;
}

std::string joined(const std::vector<std::string>& rows) {
  std::string s;
  for (const auto& r : rows) s += r + "\n";
  return s;
}

class EndpointReference : public ::testing::Test {
 protected:
  void SetUp() override {
    // Handlers read settings and token files from the working directory: give
    // them an empty one, so every token is refused.
    dir_ = fs::temp_directory_path() / ("tarvo-endpoint-doc-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    old_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  fs::path dir_, old_;
};

TEST_F(EndpointReference, EveryRouteHasItsSectionAndNoSectionIsStale) {
  const std::string text = tarvo::test::slurp(fs::path(TARVO_SOURCE_DIR) / "docs/endpoints.md");
  ASSERT_FALSE(text.empty()) << "docs/endpoints.md is missing";
  const auto doc = what_the_reference_says(text);
  for (const auto& route : tarvo::http::route_table())
    EXPECT_TRUE(doc.count(std::string(route.path)))
        << "docs/endpoints.md has no section \"## " << route.path << "\"";
  for (const auto& [path, d] : doc)
    EXPECT_NE(tarvo::http::find_route(path), nullptr)
        << "docs/endpoints.md describes " << path << ", which is not in the route table";
}

TEST_F(EndpointReference, TokenLinesAndKeyTablesMatchWhatHandlersBind) {
  const std::string text = tarvo::test::slurp(fs::path(TARVO_SOURCE_DIR) / "docs/endpoints.md");
  const auto doc = what_the_reference_says(text);
  const auto bound = what_handlers_bind();
  for (const auto& [path, want] : bound) {
    auto it = doc.find(path);
    if (it == doc.end()) continue;  // reported by the test above
    EXPECT_EQ(it->second.token.substr(0, want.token.size()), want.token)
        << path << ": the token line should begin \"" << want.token << "\"";
    std::vector<std::string> own = it->second.rows;
    if (const std::string& to = it->second.passes_to; !to.empty()) {
      // The handler's own keys first; each further row is a key of the route
      // every pass runs, as that route binds it.
      const auto target = bound.find(to);
      ASSERT_NE(target, bound.end())
          << path << " passes its keys on to " << to << ", which is not a route";
      const std::size_t n = std::min(own.size(), want.rows.size());
      for (std::size_t i = n; i < own.size(); i++)
        EXPECT_NE(std::find(target->second.rows.begin(), target->second.rows.end(), own[i]),
                  target->second.rows.end())
            << path << ": \"" << own[i] << "\" is no key of " << to << " as it binds it";
      own.resize(n);
    }
    EXPECT_EQ(joined(own), joined(want.rows))
        << path << ": the key table should read (binding order):\n"
        << "| key | kind | default |\n|---|---|---|\n"
        << joined(want.rows);
  }
}

// The batch routes are those whose handler binds the pause between passes,
// `timedelay`. docs/behaviour.md's table of batch routes (what -999 does,
// whether a loop outlives its caller, what ends it) has a row for each of
// them and for nothing else.
TEST_F(EndpointReference, TheBatchTableDescribesEveryBatchRoute) {
  std::set<std::string> batch_routes;
  for (const auto& [path, d] : what_handlers_bind())
    for (const auto& r : d.rows)
      if (r.rfind("| `timedelay` |", 0) == 0) batch_routes.insert(path);
  ASSERT_FALSE(batch_routes.empty()) << "no handler binds timedelay any more";

  const std::string text = tarvo::test::slurp(fs::path(TARVO_SOURCE_DIR) / "docs/behaviour.md");
  const std::string heading = "\n### Batch routes:";
  const auto start = text.find(heading);
  ASSERT_NE(start, std::string::npos) << "docs/behaviour.md has no \"### Batch routes:\" section";
  const auto end = text.find("\n#", start + heading.size());
  std::istringstream in(text.substr(start, end - start));
  std::set<std::string> described;
  std::string line;
  const std::regex row(R"(^\| `(/[a-z]+)` \|)");
  std::smatch m;
  while (std::getline(in, line))
    if (std::regex_search(line, m, row)) described.insert(m[1].str());
  EXPECT_EQ(described, batch_routes)
      << "the table under \"### Batch routes:\" should have one row per batch route";
}

}  // namespace

namespace {

// Wherever the README or a page of docs/ gives a number of routes (or
// endpoints), it is the table's: its routes, the fallback "/" not counted.
TEST(Readme, EveryRouteCountIsTheTables) {
  const fs::path root(TARVO_SOURCE_DIR);
  std::vector<fs::path> pages{root / "README.md"};
  for (const auto& e : fs::directory_iterator(root / "docs"))
    if (e.path().extension() == ".md") pages.push_back(e.path());
  const std::regex count(R"((\d+)\s+(?:HTTP\(S\)\s+)?(?:routes|endpoints)\b)");
  std::size_t in_readme = 0;
  for (const auto& page : pages) {
    const std::string text = tarvo::test::slurp(page);
    for (std::sregex_iterator m(text.begin(), text.end(), count), end; m != end; ++m) {
      EXPECT_EQ((*m)[1].str(), std::to_string(tarvo::http::kRouteCount))
          << page.filename() << " says \"" << m->str() << "\"";
      if (page.filename() == "README.md") ++in_readme;
    }
  }
  EXPECT_GT(in_readme, 0u) << "README.md no longer says how many routes there are";
}

// The README's layout block names every folder under src/ (one line each), and
// no folder that is gone.
TEST(Readme, LayoutNamesEverySourceFolder) {
  const fs::path root(TARVO_SOURCE_DIR);
  const std::string readme = tarvo::test::slurp(root / "README.md");
  const auto start = readme.find("\n## Layout");
  ASSERT_NE(start, std::string::npos) << "README.md has no \"## Layout\" section";
  const auto open = readme.find("```\n", start);
  const auto close = readme.find("\n```", open + 4);
  ASSERT_NE(close, std::string::npos);
  std::set<std::string> listed;
  std::istringstream block(readme.substr(open + 4, close - open - 4));
  for (std::string line; std::getline(block, line);) {
    const std::string first = line.substr(0, line.find(' '));
    if (first.rfind("src/", 0) == 0 && first.back() == '/') listed.insert(first);
  }
  std::set<std::string> present;
  for (const auto& e : fs::recursive_directory_iterator(root / "src"))
    if (e.is_directory())
      present.insert("src/" + fs::relative(e.path(), root / "src").generic_string() + "/");
  for (const auto& f : present)
    EXPECT_TRUE(listed.count(f)) << "README.md's layout has no line for " << f;
  for (const auto& f : listed)
    EXPECT_TRUE(present.count(f)) << "README.md's layout names " << f << ", which is not there";
}

}  // namespace
