/*
 * Checks how text and values become JSON, and when that is refused. Two escapers are covered,
 * escape and the less eager escape_text; quote and quote_text put their results between quotation
 * marks. write must give one canonical text for a value, with sorted keys and no blanks, or an
 * error for what it cannot express. check_writable must reach the same verdict as write, so the
 * two are run side by side on the same values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/json.hpp"
#include "json/writable.hpp"

namespace tarvo::json {
namespace {

TEST(JsonEscape, TableOfCharacters) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "Topic-1 ok", "Topic-1 ok"},
      {"quote_and_backslash", R"(a"b\c)", R"(a\"b\\c)"},
      {"short_controls", "\b\f\n\r\t", R"(\b\f\n\r\t)"},
      {"other_controls", std::string("\x00\x01\x1f", 3), R"(\u0000\u0001\u001f)"},
      {"del_copied", "\x7f", "\x7f"},
      {"html_characters", "<script>&amp;</script>",
       R"(\u003cscript\u003e\u0026amp;\u003c/script\u003e)"},
      {"slash_not_escaped", "a/b", "a/b"},
      {"line_separators",
       "a\xE2\x80\xA8"
       "b\xE2\x80\xA9"
       "c",
       R"(a\u2028b\u2029c)"},
      {"neighbour_of_separators_kept", "\xE2\x80\xA7\xE2\x80\xAA", "\xE2\x80\xA7\xE2\x80\xAA"},
      {"non_ascii", "caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"non_bmp", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"invalid_byte", "a\xFFz", R"(a\ufffdz)"},
      {"truncated_sequence", "a\xE2\x82", R"(a\ufffd\ufffd)"},
      {"encoded_surrogate", "\xED\xA0\x80", R"(\ufffd\ufffd\ufffd)"},
      {"latin1_text", "caf\xE9", R"(caf\ufffd)"},
      {"replacement_character_kept", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escape(c.in), c.out);
    EXPECT_EQ(quote(c.in), "\"" + c.out + "\"");
  }
}

// The escaper for caller text in hand-built records: only what a JSON string
// requires, so "r&d" and "temp > 20" keep their bytes.
TEST(JsonEscape, MinimalEscaperForHandBuiltRecords) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "Topic-1 ok", "Topic-1 ok"},
      {"quote_and_backslash", R"(a"b\c)", R"(a\"b\\c)"},
      {"short_controls", "\b\f\n\r\t", R"(\b\f\n\r\t)"},
      {"other_controls", std::string("\x00\x01\x1f", 3), R"(\u0000\u0001\u001f)"},
      {"html_characters_kept", "r&d x<y> temp > 20", "r&d x<y> temp > 20"},
      {"line_separators_kept",
       "a\xE2\x80\xA8"
       "b",
       "a\xE2\x80\xA8"
       "b"},
      {"non_ascii", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"invalid_byte", "a\xFFz", R"(a\ufffdz)"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escape_text(c.in), c.out);
    EXPECT_EQ(quote_text(c.in), "\"" + c.out + "\"");
    // Whatever it holds, the quoted text reads back as the text (valid UTF-8 in).
    if (c.name != std::string("invalid_byte")) {
      EXPECT_EQ(Value::parse("{\"k\":" + quote_text(c.in) + "}").at("k").get<std::string>(), c.in);
    }
  }
}

TEST(JsonEscape, QuotedTextCannotAddMembersToAHandBuiltRecord) {
  // Whatever a caller sends, the hand-built record keeps exactly one member
  // whose value is the caller's text.
  const std::string hostile[] = {
      R"(x","Admin":true,"y":")",
      "x\\\",\"Admin\":true}",
      std::string("x\0\",\"a\":1", 9),
      "x\n\"}{",
  };
  for (const auto& text : hostile) {
    for (const std::string& record :
         {"{\"Topic\":" + quote(text) + "}", "{\"Topic\":" + quote_text(text) + "}"}) {
      const Value v = Value::parse(record);
      // Put in unescaped, the first text would close the string and yield three members: Topic,
      // Admin and y. The second has a backslash right before its quote, so escaping the quote
      // alone would not be enough.
      ASSERT_EQ(v.size(), 1u) << record;
      EXPECT_EQ(v.at("Topic").get<std::string>(), text);
    }
  }
}

TEST(JsonWrite, CanonicalForm) {
  struct Case {
    const char* name;
    Value in;
    const char* out;
  };
  Value nested = Value::parse(R"({"b":[1,{"z":1,"a":[true,false,null]}],"a":{"y":"<&>","x":{}}})");
  Value unicode_keys = Value::object();
  unicode_keys["\xC3\xA9"] = 1;  // e-acute: bytes above every ASCII key
  unicode_keys["z"] = 2;
  unicode_keys["Z"] = 3;
  unicode_keys["\xE2\x82\xAC"] = 4;  // euro sign: after e-acute by bytes
  // Sorts first, as an empty key is less than any other. The expected order is then Z (0x5A), z
  // (0x7A), e-acute (first byte 0xC3) and the euro sign (0xE2).
  unicode_keys[""] = 5;
  // A float is written in its shortest form, so 12.50 gives 12.5 and 30.0 gives 30 with no
  // fraction, whereas negative zero keeps its sign. Integers keep all their digits, up to the
  // largest unsigned 64-bit value, which a double could not hold exactly.
  const Case cases[] = {
      {"nested_sorted_no_blanks", nested,
       R"({"a":{"x":{},"y":"\u003c\u0026\u003e"},"b":[1,{"a":[true,false,null],"z":1}]})"},
      {"unicode_keys_by_bytes", unicode_keys,
       "{\"\":5,\"Z\":3,\"z\":2,\"\xC3\xA9\":1,\"\xE2\x82\xAC\":4}"},
      {"empty_containers", Value::parse("[[],{},[[]]]"), "[[],{},[[]]]"},
      {"float_shortest", Value(12.50), "12.5"},
      {"float_integral", Value(30.0), "30"},
      {"float_exponent", Value(1e21), "1e+21"},
      {"float_small", Value(1e-7), "1e-7"},
      {"negative_zero", Value(-0.0), "-0"},
      {"integer_exact", Value(1709633229123456768LL), "1709633229123456768"},
      {"unsigned_exact", Value(18446744073709551615ULL), "18446744073709551615"},
      {"negative_integer", Value(-42), "-42"},
      {"string_top", Value("a\"b"), R"("a\"b")"},
      {"escaped_key", Value::parse(R"({"a\"<b":1})"), R"({"a\"\u003cb":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = write(c.in);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r, c.out);
  }
}

TEST(JsonWrite, RefusesNumbersJsonCannotHoldAndTooDeepValues) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    Value v = Value::array({1, bad});
    auto r = write(v);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find("JSON number"), std::string::npos);
  }
  Value deep = Value::array();
  Value* at = &deep;
  // Puts an array in place of the current innermost value, then steps into its one element. The
  // pointer stays good because later rounds replace that element and leave the arrays above it
  // alone. The result is kMaxDepth + 5 arrays around a null.
  for (std::size_t i = 0; i < kMaxDepth + 5; ++i) {
    *at = Value::array({nullptr});
    at = &(*at)[0];
  }
  auto r = write(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("deep"), std::string::npos);
}

TEST(JsonWrite, CheckWritableRefusesExactlyWhatWriteRefuses) {
  // Builds from the inside out: nested(2, false) is [[null]] and nested(2, true) is
  // {"k":{"k":null}}. levels counts the containers, so the innermost null is not included.
  auto nested = [](std::size_t levels, bool objects) {
    Value v = nullptr;
    for (std::size_t i = 0; i < levels; ++i)
      v = objects ? Value{{"k", std::move(v)}} : Value::array({std::move(v)});
    return v;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // No expected outcome is listed, since write serves as the reference. The last value wraps
  // kMaxDepth arrays in an object, which makes kMaxDepth + 1 containers of mixed kinds.
  const Value cases[] = {
      parse(R"({"a":[1,2.5,"x<&>",null,true,{"b":-0.0}],"c":{}})").value(),
      Value::array({1, std::nan("")}),
      Value::array({"ok", Value{{"z", inf}}, -inf}),  // first refusal in writing order: inf
      Value{{"a", -inf}, {"b", std::nan("")}},
      Value::binary({1, 2, 3}),
      Value::array({Value::binary({1})}),
      nested(kMaxDepth, false),
      nested(kMaxDepth + 1, false),
      nested(kMaxDepth, true),
      nested(kMaxDepth + 1, true),
      Value{{"deep", nested(kMaxDepth, false)}},
  };
  for (const Value& v : cases) {
    const auto checked = check_writable(v);
    const auto written = write(v);
    ASSERT_EQ(checked.has_value(), written.has_value()) << v.dump().substr(0, 80);
    if (!written) {
      EXPECT_EQ(checked.error().message, written.error().message);
      EXPECT_EQ(checked.error().code, written.error().code);
    }
  }
}

}  // namespace
}  // namespace tarvo::json
