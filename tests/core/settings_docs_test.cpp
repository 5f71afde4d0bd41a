// docs/settings.md against the settings table: every setting has its line,
// with the table's default, kind, range, protection and moment of reading,
// and the page lists nothing the table does not.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/settings_table.hpp"

namespace {

// The test reads the page line by line, splits each table row into trimmed cells, and files the
// rows by setting name. It then walks the settings table, compares each row with its filed line,
// and drops that line, so that what is left over at the end is a name the table does not know.
std::vector<std::string> cells(const std::string& line) {
  std::vector<std::string> out;
  std::string cell;
  // Cells are separated by "|" outside backticks.
  bool code = false;
  // Starts after the leading bar, and a cell is stored only at the bar that closes it: "| `A` | x
  // |" gives "`A`" and "x". Text after the last bar is dropped.
  for (std::size_t i = 1; i < line.size(); ++i) {
    char c = line[i];
    if (c == '`') code = !code;
    if (c == '|' && !code) {
      auto b = cell.find_first_not_of(' ');
      auto e = cell.find_last_not_of(' ');
      out.push_back(b == std::string::npos ? "" : cell.substr(b, e - b + 1));
      cell.clear();
      continue;
    }
    cell += c;
  }
  return out;
}

TEST(SettingsDocs, EverySettingHasItsLineAndNothingElseIsListed) {
  std::ifstream in(std::string(TARVO_SOURCE_DIR) + "/docs/settings.md");
  ASSERT_TRUE(in) << "docs/settings.md is missing";
  std::map<std::string, std::vector<std::string>> documented;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("| `")) continue;
    auto c = cells(line);
    // Fatal, because the lines below index up to c[6].
    ASSERT_EQ(c.size(), 7u) << line;
    ASSERT_TRUE(c[0].size() > 2 && c[0].front() == '`' && c[0].back() == '`') << line;
    const std::string name = c[0].substr(1, c[0].size() - 2);
    // emplace keeps the first line of a name, so a second one fails here and is not compared.
    EXPECT_TRUE(documented.emplace(name, c).second) << name << " is listed twice";
    EXPECT_FALSE(c[6].empty()) << name << " has no effect written";
  }
  for (const auto& row : tarvo::core::settings_table()) {
    const std::string name(row.name);
    SCOPED_TRACE(name);
    auto it = documented.find(name);
    if (it == documented.end()) {
      ADD_FAILURE() << name << " has no line in docs/settings.md";
      continue;
    }
    const auto& c = it->second;
    const std::string range = tarvo::core::range_text(row);
    EXPECT_EQ(c[1], row.fallback.empty() ? "none" : "`" + std::string(row.fallback) + "`");
    EXPECT_EQ(c[2], tarvo::core::kind_text(row.kind));
    EXPECT_EQ(c[3], range.empty() ? "-" : range);
    EXPECT_EQ(c[4], row.is_protected ? "yes" : "no");
    EXPECT_EQ(c[5], tarvo::core::when_text(row));
    // Dropping the matched line leaves only undocumented names for the last loop.
    documented.erase(it);
  }
  for (const auto& [name, c] : documented)
    ADD_FAILURE() << name << " is documented but not in the settings table";
}

}  // namespace
