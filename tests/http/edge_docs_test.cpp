// The edge's limits as the README and docs/ state them, against the server's
// own constants: every figure given for the head's bounds, the chunk size
// line's bound, the empty lines ignored before a request line, the body limit and the quoted prefix
// of a bad value is the one the server enforces, and the pages that describe the edge give each of
// them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "http/httpserver.hpp"
#include "http/routes.hpp"
#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;

TEST(EdgeDocs, EveryFigureOfTheEdgesLimitsIsTheServers) {
  const fs::path root(TARVO_SOURCE_DIR);
  std::vector<fs::path> pages{root / "README.md"};
  for (const auto& e : fs::directory_iterator(root / "docs"))
    if (e.path().extension() == ".md") pages.push_back(e.path());
  // The pages that describe the edge give every figure (unless a limit names
  // its own).
  const std::vector<std::string> describing{"endpoints.md", "operations.md"};
  struct {
    const char* what;
    std::regex figure;  // its one group is the figure
    std::size_t value;
    // Other pages give other limits in the same words (an upload's body).
    bool edge_pages_only = false;
    std::vector<std::string> given_in = {};  // empty: the describing pages
  } limits[] = {
      {"request line", std::regex(R"(request\s+line[^.;]*?\sover\s+(\d+)\s+bytes)"),
       tarvo::http::kMaxRequestLineBytes},
      {"header line", std::regex(R"(header\s+line\s+over\s+(\d+)\s+bytes)"),
       tarvo::http::kMaxHeaderLineBytes},
      {"header fields", std::regex(R"(more\s+than\s+(\d+)\s+header\s+fields)"),
       tarvo::http::kMaxHeaderFields},
      {"KiB of header lines", std::regex(R"((\d+)\s+KiB\s+of\s+header)"),
       tarvo::http::kMaxHeaderBytes / 1024},
      {"MiB of body", std::regex(R"((?:[Bb]od(?:y|ies)\s+over|the)\s+(\d+)\s+MiB)"),
       tarvo::http::ServeOptions{}.max_body_bytes >> 20, true},
      {"chunk size line", std::regex(R"(size\s+line[^.;]*?\sover\s+(\d+)\s+bytes)"),
       tarvo::http::kMaxChunkSizeLineBytes},
      {"empty lines before a request line", std::regex(R"([Uu]p\s+to\s+(\d+)\s+empty\s+lines)"),
       tarvo::http::kMaxEmptyLinesBeforeRequest},
      {"quoted value",
       std::regex(R"((?:value\s+over|its\s+first|the\s+first)\s+(\d+)\s+(?:bytes|of))"),
       tarvo::http::kMaxQuotedValueBytes,
       true,
       {"endpoints.md"}},
  };
  for (const auto& limit : limits) {
    SCOPED_TRACE(limit.what);
    const auto& required = limit.given_in.empty() ? describing : limit.given_in;
    for (const auto& page : pages) {
      const bool describes = std::find(describing.begin(), describing.end(),
                                       page.filename().string()) != describing.end();
      const bool gives =
          std::find(required.begin(), required.end(), page.filename().string()) != required.end();
      if (limit.edge_pages_only && !describes) continue;
      const std::string text = tarvo::test::slurp(page);
      std::size_t found = 0;
      for (std::sregex_iterator m(text.begin(), text.end(), limit.figure), end; m != end; ++m) {
        EXPECT_EQ((*m)[1].str(), std::to_string(limit.value))
            << page.filename() << " says \"" << m->str() << "\"";
        ++found;
      }
      if (gives) {
        EXPECT_GT(found, 0u) << page.filename() << " no longer gives this limit";
      }
    }
  }
  // The body limit is a whole number of MiB, or the figure above would round.
  EXPECT_EQ(tarvo::http::ServeOptions{}.max_body_bytes % (1u << 20), 0u);
  EXPECT_EQ(tarvo::http::kMaxHeaderBytes % 1024, 0u);
}

}  // namespace
