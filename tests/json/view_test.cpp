/*
 * Holds the fast reader View, and the normalisers that go through it, to the results of the
 * document reader. A text is given both to normalise and to parse followed by write, so the
 * document reader is the reference for output and errors alike. The lenient functions have their
 * own reference, parse_lenient, and differ in which duplicate member they keep. The last test
 * reads from eight threads at once to see that views do not mix their contents.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "json/json.hpp"
#include "json/view.hpp"

namespace tarvo::json {
namespace {

// The normalisers read whole texts through the fast view when they can and
// through the document reader otherwise. Each case names whether the view
// takes the text, and both normalisers must give exactly what writing the
// parsed document gives: the same text, or the same error.
TEST(JsonView, NormalisersAgreeWithTheDocumentReaderOnEveryRule) {
  // viewed records whether View::read takes the text, not whether the text is valid JSON: -0 is a
  // valid number yet is left to the document reader, while -0.0 is taken.
  struct Case {
    const char* name;
    std::string in;
    bool viewed;
  };
  // Opens exactly kMaxDepth arrays, and too_deep adds one more around them, so the two cases pin
  // the limit from both sides: the view takes the first and declines the second.
  const std::string deepest = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  const std::string too_deep = "[" + deepest + "]";
  const Case cases[] = {
      {"window_record", R"({"Unixtime":1709633229123456768,"v":"20.5","Offset":0})", true},
      {"duplicates_top", R"({"a":1,"b":2,"a":3})", true},
      {"duplicates_nested", R"({"x":[{"k":1,"k":{"k":2,"k":3}}],"x":{"k":4,"j":5,"k":6}})", true},
      {"negative_zero", "-0", false},
      {"negative_zero_in_array", "[1,-0 ]", false},
      {"negative_zero_member", R"({"a":-0})", false},
      {"negative_zero_float", "-0.0", true},
      {"minus_zero_inside_strings", R"({"d":"2024-03-05","r":"x-0y","n":0})", true},
      // Read by the document reader, as a literal -0 may look the same.
      {"minus_zero_like_text_inside_a_string", R"({"r":"a:-0,b","n":0})", false},
      {"negative_underflow", "-1e-400", true},
      {"exponents", "[1E2,1e21,1e-7,-1.25e-9,12.50,5e-324,1.7976931348623157e308]", true},
      {"int64_bounds", "[-9223372036854775808,9223372036854775807,18446744073709551615]", true},
      {"beyond_int64", "-9223372036854775809", false},
      {"beyond_uint64", "18446744073709551616", false},
      {"out_of_range", "[1e400]", false},
      {"lone_high_surrogate", R"(["\ud800"])", false},
      {"lone_low_surrogate", R"(["\udc00x"])", false},
      {"surrogate_pair", R"(["\ud83d\ude00"])", true},
      {"invalid_utf8", "[\"caf\xE9\"]", false},
      {"encoded_surrogate", "[\"\xED\xA0\x80\"]", false},
      {"raw_control", "[\"a\x01\"]", false},
      {"escaped_control_and_html", R"(["\u0001<&>\u2028"])", true},
      {"byte_order_mark", "\xEF\xBB\xBF{}", false},
      {"deepest_nesting", deepest, true},
      {"too_deep", too_deep, false},
      {"trailing_text", "{} x", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(View::read(c.in).has_value(), c.viewed);

    const auto parsed = parse(c.in);
    const auto fast = normalise(c.in);
    // Must stop the test on a mismatch, as the branches below dereference fast or call its error()
    // on the strength of parsed alone.
    ASSERT_EQ(fast.has_value(), parsed.has_value());
    if (parsed) {
      EXPECT_EQ(*fast, *write(*parsed));
    } else {
      EXPECT_EQ(fast.error().message, parsed.error().message);
      EXPECT_EQ(fast.error().offset, parsed.error().offset);
      EXPECT_EQ(fast.error().code, parsed.error().code);
    }

    const auto lenient = parse_lenient(c.in);
    const auto fast_lenient = normalise_lenient(c.in);
    ASSERT_EQ(fast_lenient.has_value(), lenient.has_value());
    if (lenient) {
      EXPECT_EQ(*fast_lenient, *write(*lenient));
    } else {
      EXPECT_EQ(fast_lenient.error().message, lenient.error().message);
    }
  }
}

TEST(JsonView, DuplicateKeysCountAsEachReaderCountsThem) {
  // Repeats a key at two levels, so that the choice of member shows in both: the strict functions
  // keep the last (a is 2, k is "last") and the lenient ones the first (a is 1, k is "first").
  const std::string text = R"({"a":1,"z":{"k":"first","k":"last"},"a":2})";
  ASSERT_TRUE(View::read(text));
  EXPECT_EQ(*normalise(text), R"({"a":2,"z":{"k":"last"}})");
  EXPECT_EQ(*normalise_lenient(text), R"({"a":1,"z":{"k":"first"}})");
  EXPECT_EQ(*normalise_object(text), R"({"a":2,"z":{"k":"last"}})");
  EXPECT_EQ(*normalise_object_lenient(text), R"({"a":1,"z":{"k":"first"}})");
  EXPECT_EQ(normalise_object("[1]").error().message, "not a JSON object");

  const auto view = View::read(text);
  EXPECT_EQ(view->root().find("a")->number(), 2);
  EXPECT_EQ(view->root().find("z")->find("k")->string(), "last");
  EXPECT_FALSE(view->root().find("missing"));
  // The member a is a number, and looking up a key in it gives an empty result just as a missing
  // key does.
  EXPECT_FALSE(view->root().find("a")->find("a"));
}

TEST(JsonView, NodesGiveTheDocumentReadersTexts) {
  const std::string text =
      R"({"i":1709633229123456768,"u":18446744073709551615,"f":12.50,"e":1e21,"s":"x\"y","b":true,"n":null})";
  const auto view = View::read(text);
  ASSERT_TRUE(view);
  const Value doc = *parse(text);
  for (const char* key : {"i", "u", "f", "e"}) {
    SCOPED_TRACE(key);
    const Node n = *view->root().find(key);
    ASSERT_TRUE(n.is_number());
    // The value of u shows why text and number are checked apart: the text must keep the digits
    // 18446744073709551615, while the nearest double is 18446744073709551616.
    std::string number_text;
    n.append_number_text(number_text);
    EXPECT_EQ(number_text, *write(doc[key]));
    EXPECT_EQ(n.number(), doc[key].get<double>());
  }
  EXPECT_EQ(view->root().find("s")->string(), "x\"y");
  EXPECT_EQ(view->root().find("b")->kind(), Node::Kind::boolean);
  EXPECT_TRUE(view->root().find("b")->boolean());
  EXPECT_EQ(view->root().find("n")->kind(), Node::Kind::null);
}

// Views share a small pool of reading buffers: texts read at once on many
// threads, and views kept while others are read, keep their own contents.
TEST(JsonView, ViewsReadAtOnceKeepTheirOwnContents) {
  std::vector<std::thread> threads;
  // One int per thread: each thread writes its own element, so no lock is needed, and the vector
  // is not resized while they run.
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int round = 0; round < 200; ++round) {
        std::string list;
        // Lists grow from one number to fifty and then start over, as round 49 gives 0 to 49 and
        // round 50 just 0, so short texts also follow long ones.
        for (int i = 0; i <= round % 50; ++i) list += (i ? "," : "") + std::to_string(i);
        const std::string text = R"({"t":)" + std::to_string(t) + R"(,"r":[)" + list + "]}";
        const std::string canonical = R"({"r":[)" + list + R"(],"t":)" + std::to_string(t) + "}";
        const auto kept = View::read(text);
        // Read while kept is alive. Its -1 matches no thread number, so contents taken from the
        // wrong view would show in the checks.
        const auto other = View::read(R"({"t":-1})");
        if (!kept || !other || kept->root().find("t")->number() != t ||
            normalise(text).value_or("") != canonical || other->root().find("t")->number() != -1)
          ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace tarvo::json
