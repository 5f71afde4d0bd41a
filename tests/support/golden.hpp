// Golden files: exact texts (records, replies, reports) kept beside the tests
// as tests/<folder>/golden/<case>.<ext>.
//
// A text is compared after its volatile parts (times, Unix nanoseconds, "ZEK-"
// keys...) went through the caller's normalisers, so the file holds stable
// bytes. A mismatch fails with a unified diff of the file against the text.
// With TARVO_UPDATE_GOLDEN=1 in the environment the file is (re)written with
// the normalised text instead, and the test passes; review the change with
// `git diff` before committing it.
//
//   EXPECT_TRUE(tarvo::test::matches_golden("streams", "produce_reply.json", reply,
//                                           {tarvo::test::normalise::times(),
//                                            tarvo::test::normalise::zek_keys()}));
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::test {

// Turns a text into its stable form; applied in the order given.
using Normaliser = std::function<std::string(std::string_view)>;

namespace normalise {

// Date-times as the service writes them, each replaced by "<TIME>":
// "2026-12-14 13:55:06", "2026/12/14 13:55:06", RFC 3339 with optional
// fraction and zone ("2026-12-14T13:55:06.123+01:00", "...Z"), and the log
// line's "Mon, 14 Dec 2026 13:55:06.1234 UTC".
Normaliser times();
// Bare dates "2026-12-14" (as in daily names), replaced by "<DATE>". Apply
// after times(), which takes the dates that are part of a date-time.
Normaliser dates();
// Runs of exactly 19 digits (Unix nanoseconds of this era), "<UNIXNS>".
Normaliser unix_ns();
// "ZEK-" keys: "ZEK-" and the key characters after it become "ZEK-<KEY>".
// With length 0 the whole run of key characters (letters, digits, '-') is
// taken; otherwise exactly `length` characters, so that text glued to the key
// (such as an appended Unix time) stays.
Normaliser zek_keys(std::size_t length = 0);
// Every match of an ECMAScript regular expression replaced by `replacement`
// ($1... refer to groups).
Normaliser pattern(const std::string& regex, std::string replacement);

}  // namespace normalise

// The text after every normaliser, in order.
std::string apply_normalisers(std::string_view text, const std::vector<Normaliser>& normalisers);

// A unified diff (three lines of context) that turns `expected` into `actual`;
// empty when they are equal. A last line without a newline is marked the way
// diff(1) marks it.
std::string unified_diff(std::string_view expected, std::string_view actual,
                         std::string_view expected_name = "expected",
                         std::string_view actual_name = "actual");

// Whether golden files are rewritten instead of compared.
enum class GoldenMode { FromEnvironment, Compare, Update };
// TARVO_UPDATE_GOLDEN is "1" (any other value, or none: compare).
bool golden_update_requested();

// tests/<folder>/golden/<file> in the source tree.
std::filesystem::path golden_path(std::string_view folder, std::string_view file);

// Compares the normalised text with the golden file at `path` (or writes it,
// see GoldenMode). A missing file is a failure that says how to create it.
::testing::AssertionResult matches_golden_file(const std::filesystem::path& path,
                                               std::string_view text,
                                               const std::vector<Normaliser>& normalisers = {},
                                               GoldenMode mode = GoldenMode::FromEnvironment);

// The same for tests/<folder>/golden/<file>, e.g. ("streams", "reply.json").
::testing::AssertionResult matches_golden(std::string_view folder, std::string_view file,
                                          std::string_view text,
                                          const std::vector<Normaliser>& normalisers = {},
                                          GoldenMode mode = GoldenMode::FromEnvironment);

}  // namespace tarvo::test
