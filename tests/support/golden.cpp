/*
 * Brings volatile text into a stable form, compares it with a stored file and reports a mismatch
 * as a unified diff. A normaliser is a closure over a compiled regex, and a list of them runs as a
 * chain in which one reads the output of the one before. The result is compared byte for byte with
 * the file; then the check passes, the file is written, or both texts are split into lines, turned
 * into an edit script and printed as hunks. The lines are views into the two texts, which must
 * therefore outlive the script.
 */
#include "support/golden.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <regex>
#include <sstream>
#include <system_error>

#ifndef TARVO_TESTS_SOURCE_DIR
#error "TARVO_TESTS_SOURCE_DIR must name the tests/ folder of the source tree"
#endif

namespace tarvo::test {

namespace normalise {

// The regex is compiled here, once, so a malformed one throws now and not when the normaliser
// runs. Copies of the returned function share the compiled object through the shared pointer.
Normaliser pattern(const std::string& regex, std::string replacement) {
  auto re = std::make_shared<const std::regex>(regex, std::regex::ECMAScript);
  return [re, replacement = std::move(replacement)](std::string_view text) {
    std::string out;
    std::regex_replace(std::back_inserter(out), text.begin(), text.end(), *re, replacement);
    return out;
  };
}

// The three patterns run one after another. "<TIME>" holds no digits, so a later pattern cannot
// match inside an earlier replacement.
Normaliser times() {
  std::vector<Normaliser> parts = {
      // "YYYY-MM-DD HH:MM:SS" and RFC 3339.
      pattern(R"(\d{4}-\d{2}-\d{2}[ T]\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})?)", "<TIME>"),
      // The start-up log prefix "YYYY/MM/DD HH:MM:SS".
      pattern(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2})", "<TIME>"),
      // Log lines and mail dates: "Mon, 14 Dec 2026 13:55:06.1234 UTC", "... +0100".
      pattern(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{2} )"
              R"((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d{2}:\d{2}:\d{2})"
              R"((\.\d+)?( [A-Z]{2,5}| [+-]\d{2,4})?)",
              "<TIME>"),
  };
  // The list is moved into the closure because the local vector is gone once this function
  // returns.
  return
      [parts = std::move(parts)](std::string_view text) { return apply_normalisers(text, parts); };
}

Normaliser dates() {
  return pattern(R"(\d{4}-\d{2}-\d{2})", "<DATE>");
}

Normaliser unix_ns() {
  // ECMAScript has no lookbehind, so the character before the number is matched as group 1 and put
  // back by $1. The lookahead consumes nothing: in "[A,B]" the comma is still there to precede the
  // second number.
  return pattern(R"((^|[^0-9])\d{19}(?![0-9]))", "$1<UNIXNS>");
}

Normaliser zek_keys(std::size_t length) {
  // Length 4 gives "{4}": a longer run keeps its tail and a shorter one does not match. Length 0
  // gives "+", which needs at least one key character, so a bare "ZEK-" stays.
  const std::string count = length == 0 ? "+" : "{" + std::to_string(length) + "}";
  return pattern("ZEK-[0-9A-Za-z-]" + count, "ZEK-<KEY>");
}

}  // namespace normalise

std::string apply_normalisers(std::string_view text, const std::vector<Normaliser>& normalisers) {
  std::string out(text);
  // The view of `out` is read only during the call; the new string replaces it afterwards.
  for (const auto& n : normalisers) out = n(out);
  return out;
}

namespace {

// Lines with their newline, so that a missing last newline is a difference.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into the caller's text. "a\nb" gives "a\n" and "b"; an empty text gives no
  // lines.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto len = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(0, len));
    text.remove_prefix(len);
  }
  return lines;
}

// One step of the edit script. The two counts are zero-based positions in the old and new text,
// from which the hunk headers are computed.
struct Op {
  char kind;  // ' ', '-', '+'
  std::string_view line;
  std::size_t old_before;  // old lines before this one
  std::size_t new_before;
};

// Edit script from a to b: common ends first, then a longest common
// subsequence of the middle; a middle too large for the table is shown as
// removed and added whole.
std::vector<Op> edit_script(const std::vector<std::string_view>& a,
                            const std::vector<std::string_view>& b) {
  std::size_t prefix = 0;
  while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) prefix++;
  std::size_t suffix = 0;
  // The bounds leave out the prefix so that the two ends cannot overlap. With two equal lines
  // against one, the prefix takes one, no suffix is left, and na = 1, nb = 0; otherwise the
  // subtraction below would wrap around.
  while (suffix < a.size() - prefix && suffix < b.size() - prefix &&
         a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix])
    suffix++;
  const std::size_t na = a.size() - prefix - suffix, nb = b.size() - prefix - suffix;

  std::vector<char> kinds;  // over the whole of a and b
  kinds.insert(kinds.end(), prefix, ' ');
  // Two middles of 1999 lines just fit: 2000 * 2000 cells of four bytes, about 16 MB.
  constexpr std::size_t kMaxCells = 4'000'000;
  if ((na + 1) * (nb + 1) <= kMaxCells) {
    // lcs[i][j]: common subsequence length of a-middle[i..] and b-middle[j..].
    std::vector<std::uint32_t> lcs((na + 1) * (nb + 1), 0);
    auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return lcs[i * (nb + 1) + j]; };
    // Filled from the end, because a cell reads the row below and the column to the right. The
    // extra last row and column stay 0 as the base.
    for (std::size_t i = na; i-- > 0;)
      for (std::size_t j = nb; j-- > 0;)
        at(i, j) = a[prefix + i] == b[prefix + j] ? at(i + 1, j + 1) + 1
                                                  : std::max(at(i + 1, j), at(i, j + 1));
    std::size_t i = 0, j = 0;
    while (i < na || j < nb) {
      if (i < na && j < nb && a[prefix + i] == b[prefix + j]) {
        kinds.push_back(' ');
        i++, j++;
      } else if (j == nb || (i < na && at(i + 1, j) >= at(i, j + 1))) {
        kinds.push_back('-');
        i++;
      } else {
        kinds.push_back('+');
        j++;
      }
    }
  } else {
    kinds.insert(kinds.end(), na, '-');
    kinds.insert(kinds.end(), nb, '+');
  }
  kinds.insert(kinds.end(), suffix, ' ');

  std::vector<Op> ops;
  std::size_t i = 0, j = 0;
  for (char k : kinds) {
    // An added line exists only in b; a kept or removed one is taken from a.
    std::string_view line = k == '+' ? b[j] : a[i];
    ops.push_back({k, line, i, j});
    if (k != '+') i++;
    if (k != '-') j++;
  }
  return ops;
}

void append_line(std::string& out, char kind, std::string_view line) {
  out += kind;
  out += line;
  // The marker begins with a newline of its own, since the line before it has none.
  if (line.empty() || line.back() != '\n') out += "\n\\ No newline at end of file\n";
}

}  // namespace

std::string unified_diff(std::string_view expected, std::string_view actual,
                         std::string_view expected_name, std::string_view actual_name) {
  if (expected == actual) return "";
  constexpr std::size_t kContext = 3;
  const auto a = split_lines(expected), b = split_lines(actual);
  const auto ops = edit_script(a, b);

  std::string out;
  out += "--- ";
  out += expected_name;
  out += "\n+++ ";
  out += actual_name;
  out += "\n";
  std::size_t k = 0;
  while (k < ops.size()) {
    while (k < ops.size() && ops[k].kind == ' ') k++;
    if (k == ops.size()) break;
    // A hunk: from this change through every change whose gap to the previous
    // one is at most two contexts.
    std::size_t first = k, last = k;
    for (std::size_t m = k + 1; m < ops.size(); m++) {
      if (ops[m].kind == ' ') continue;
      // Six unchanged lines between changes still join, as their contexts touch. With seven, the
      // first hunk ends four past `last` and the next begins five past it, so hunks do not
      // overlap.
      if (m - last - 1 > 2 * kContext) break;
      last = m;
    }
    // The indices are unsigned, so a change within the first three lines must not subtract the
    // full context.
    const std::size_t begin = first >= kContext ? first - kContext : 0;
    const std::size_t end = std::min(ops.size(), last + kContext + 1);
    std::size_t old_count = 0, new_count = 0;
    for (std::size_t m = begin; m < end; m++) {
      if (ops[m].kind != '+') old_count++;
      if (ops[m].kind != '-') new_count++;
    }
    // Line numbers start at 1, but a side with no lines names the line before it: an empty old
    // text gives "-0,0".
    const std::size_t old_start = ops[begin].old_before + (old_count > 0 ? 1 : 0);
    const std::size_t new_start = ops[begin].new_before + (new_count > 0 ? 1 : 0);
    out += "@@ -" + std::to_string(old_start) + "," + std::to_string(old_count) + " +" +
           std::to_string(new_start) + "," + std::to_string(new_count) + " @@\n";
    for (std::size_t m = begin; m < end; m++) append_line(out, ops[m].kind, ops[m].line);
    k = end;
  }
  return out;
}

bool golden_update_requested() {
  const char* v = std::getenv("TARVO_UPDATE_GOLDEN");
  return v != nullptr && std::string_view(v) == "1";
}

std::filesystem::path golden_path(std::string_view folder, std::string_view file) {
  return std::filesystem::path(TARVO_TESTS_SOURCE_DIR) / folder / "golden" / file;
}

::testing::AssertionResult matches_golden_file(const std::filesystem::path& path,
                                               std::string_view text,
                                               const std::vector<Normaliser>& normalisers,
                                               GoldenMode mode) {
  const std::string actual = apply_normalisers(text, normalisers);
  // Compare and Update ignore the environment; only FromEnvironment looks at it.
  const bool update = mode == GoldenMode::Update ||
                      (mode == GoldenMode::FromEnvironment && golden_update_requested());

  std::error_code ec;
  // With the error code a failed check does not throw; the file then counts as missing.
  const bool exists = std::filesystem::exists(path, ec);
  std::string expected;
  if (exists) {
    // Binary mode keeps line endings as they are, so the comparison is of the exact bytes.
    std::ifstream in(path, std::ios::binary);
    if (!in) return ::testing::AssertionFailure() << "cannot read golden file " << path.string();
    std::ostringstream buf;
    buf << in.rdbuf();
    expected = buf.str();
  }
  // Checked before updating, so a file that already matches is not rewritten. Without `exists`, an
  // empty text would pass against a missing file.
  if (exists && expected == actual) return ::testing::AssertionSuccess();

  if (update) {
    std::filesystem::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << actual;
    // Closing flushes the buffer, so a write that fails only then still shows in the check below.
    // A folder that could not be created shows there too, as a stream that did not open.
    out.close();
    if (!out) return ::testing::AssertionFailure() << "cannot write golden file " << path.string();
    std::cerr << "golden file " << path.string() << (exists ? " rewritten" : " written") << "\n";
    return ::testing::AssertionSuccess();
  }
  if (!exists)
    return ::testing::AssertionFailure()
           << "golden file " << path.string()
           << " is missing; run the test with TARVO_UPDATE_GOLDEN=1 to write it. "
              "The text (normalised) was:\n"
           << actual;
  return ::testing::AssertionFailure()
         << "text differs from golden file " << path.string()
         << " (TARVO_UPDATE_GOLDEN=1 rewrites it):\n"
         << unified_diff(expected, actual, path.string(), "actual (normalised)");
}

::testing::AssertionResult matches_golden(std::string_view folder, std::string_view file,
                                          std::string_view text,
                                          const std::vector<Normaliser>& normalisers,
                                          GoldenMode mode) {
  return matches_golden_file(golden_path(folder, file), text, normalisers, mode);
}

}  // namespace tarvo::test
