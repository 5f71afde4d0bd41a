// The list of preprocess types in docs/behaviour.md against the type table:
// every row once, in matching order, with its label, and the count the text
// states. A type added to the table without its line (or a line left behind)
// fails here.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "preprocess/types/type.hpp"
#include "support/files.hpp"

namespace tarvo::preprocess {
namespace {

// The first two cells of a row as the list writes them.
std::string doc_row(const TypeRow& row) {
  const std::string name(row.name), label(row.label);
  switch (row.match) {
    case Match::exact:
      return "| `" + name + "` | " + label + " |";
    case Match::anomprob_suffix:
    case Match::outliers_suffix:
      return "| `" + name + "<suffix>` | " + label + "<suffix> |";
    case Match::dataage:
      return "| `" + name + "<offset>_<unit>` | the type in lower case |";
  }
  return "?";
}

struct Section {
  std::string text;
  std::vector<std::string> rows;  // the first two cells of each table row
};

Section types_section(const std::string& doc) {
  Section s;
  const auto start = doc.find("\n### Preprocess types\n");
  if (start == std::string::npos) return s;
  const auto end = doc.find("\n#", start + 1);
  s.text = doc.substr(start, end == std::string::npos ? std::string::npos : end - start);
  std::istringstream in(s.text);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("| `")) continue;
    const auto second = line.find(" | ", 2);
    const auto third = second == std::string::npos ? second : line.find(" | ", second + 3);
    s.rows.push_back(line.substr(0, third) + " |");
  }
  return s;
}

TEST(PreprocessTypesDoc, ListsEveryTypeOnceInMatchingOrderWithItsCount) {
  const std::string doc =
      test::slurp(std::filesystem::path(TARVO_SOURCE_DIR) / "docs" / "behaviour.md");
  ASSERT_FALSE(doc.empty());
  const Section s = types_section(doc);
  ASSERT_FALSE(s.text.empty()) << "docs/behaviour.md has no \"### Preprocess types\" section";

  std::vector<std::string> want;
  for (const TypeRow& row : type_table()) want.push_back(doc_row(row));
  std::string listed, expected;
  for (const auto& r : s.rows) listed += r + "\n";
  for (const auto& r : want) expected += r + "\n";
  EXPECT_EQ(listed, expected) << "the list should begin its rows so, in this order:\n" << expected;

  std::smatch m;
  ASSERT_TRUE(std::regex_search(s.text, m, std::regex(R"(The (\d+) types)")))
      << "the section should say \"The <n> types\"";
  EXPECT_EQ(std::stoul(m[1].str()), type_table().size());
}

}  // namespace
}  // namespace tarvo::preprocess
