/*
 * Pins how JSON text is read, checked and written back in canonical form. Tables of hand-picked
 * texts go through the strict and the lenient reader and are compared with the expected text,
 * value type or error code; smaller tests cover container items, whole numbers, and the checks for
 * object and number texts. A seeded generator then feeds random documents through the same
 * functions to show that they agree with each other and that normalising twice changes nothing.
 * The strict reader keeps the last value of a repeated key and the lenient one the first, a
 * difference that several checks depend on.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <optional>
#include <random>

#include "json/items.hpp"
#include "json/json.hpp"
#include "json/object_text.hpp"
#include "json/whole_value.hpp"

namespace tarvo::json {
namespace {

struct TextCase {
  const char* name;
  std::string in;
  std::string out;
};

// A container's items from its text: keys decoded, values exactly as
// written; anything that is not one strict object or array gives nothing.
TEST(JsonContainerItems, ItemsOfStrictContainersOnly) {
  // The items come in text order, so b stays first, and the blanks around keys, colons and commas
  // are not part of a value. Blanks inside a nested value are kept.
  const auto object = container_items(" {\"b\" : [1, {\"x\":2}] ,\"a\\u00e9\":\"s\",\"\":null} ");
  ASSERT_TRUE(object);
  // The sizes are checked fatally because the lines after them index into the result.
  ASSERT_EQ(object->size(), 3u);
  EXPECT_EQ((*object)[0].key, "b");
  EXPECT_EQ((*object)[0].value, "[1, {\"x\":2}]");
  EXPECT_EQ((*object)[1].key, "a\xC3\xA9");
  EXPECT_EQ((*object)[1].value, "\"s\"");
  EXPECT_EQ((*object)[2].key, "");
  const auto array = container_items("[1,\"a\" ,[]]");
  ASSERT_TRUE(array);
  ASSERT_EQ(array->size(), 3u);
  EXPECT_EQ((*array)[2].value, "[]");
  EXPECT_TRUE(container_items("{}")->empty());
  EXPECT_TRUE(container_items(" [ ] ")->empty());
  // These are a scalar, malformed containers, and containers with something wrong after or inside
  // them. A bad nested literal such as tru is refused as well, so values are checked even though
  // they are only handed over as text.
  for (const char* bad : {"", "1", "\"s\"", "{\"a\":1,}", "[1,]", "[1 2]", "{\"a\" 1}", "{a:1}",
                          "[1]x", "[1", "{\"a\":tru}"})
    EXPECT_FALSE(container_items(bad)) << bad;
  // Nesting counts from the container's own depth in its document.
  std::string deep = "1";
  // The loop wraps 998 brackets around the 1 and each call adds one more, making 999 levels.
  // Counted from depth 0 they fit, but from depth 2 the innermost lies two levels deeper and the
  // text is refused.
  for (int i = 0; i < 998; ++i) deep = "[" + deep + "]";
  EXPECT_TRUE(container_items("[" + deep + "]", 0));
  EXPECT_FALSE(container_items("[" + deep + "]", 2));
}

// Whole numbers read from values as the time and id keys need them: exact
// for integers and digit texts, truncated for other numbers within 64 bits,
// nothing for what is no number or lies beyond.
TEST(JsonWholeValue, ExactIntegersTruncatedNumbersAndRefusals) {
  // A missing whole means that no whole number can be given, which keeps a refusal apart from a
  // real 0.
  const struct {
    const char* json;
    std::optional<std::int64_t> whole;
  } cases[] = {
      {"1797298152773999605", 1797298152773999605},
      {"\"1797298152773999607\"", 1797298152773999607},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},  // held unsigned, beyond int64
      {"1.7e18", 1700000000000000000},
      {"-2.9", -2},
      {"\"12.5\"", 12},
      {"\"1e3\"", 1000},
      {"1e300", std::nullopt},
      {"\"nan\"", std::nullopt},
      {"\"inf\"", std::nullopt},
      {"\"soon\"", std::nullopt},
      {"\"\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
      {"{\"a\":1}", std::nullopt},
  };
  for (const auto& c : cases) {
    // parse keeps integers exact by default, which the first rows need: doubles of this size lie
    // 256 apart, so a time ending in 605 could not survive a trip through one. Fractions are cut
    // towards zero, so -2.9 gives -2 and the text "12.5" gives 12.
    const auto v = parse(c.json);
    ASSERT_TRUE(v) << c.json;
    EXPECT_EQ(whole_value(*v), c.whole) << c.json;
  }
}

// Integer literals keep their digits (times and ids pass through to
// outputs); every other number is written in the shortest form of its double.
TEST(JsonNormalise, IntegersKeepTheirDigitsOtherNumbersTheirShortestForm) {
  // The largest unsigned 64-bit integer keeps its digits, but one more becomes a double and prints
  // as 18446744073709552000, the shortest digits that lead back to it, padded with zeros. An
  // exponent makes a literal a double even when its value is whole. Doubles print plainly from
  // 0.000001 up to below 1e21 and with an exponent outside that range. A value too small for a
  // double becomes 0 and is no error, unlike one that is too large.
  const TextCase cases[] = {
      {"zero", "0", "0"},
      {"negative_zero", "-0", "-0"},
      {"negative_zero_float", "-0.0", "-0"},
      {"trailing_zero", "12.50", "12.5"},
      {"integral_float", "30.0", "30"},
      {"exponent_to_plain", "1E+2", "100"},
      {"plain_limit_high", "1e20", "100000000000000000000"},
      {"exponent_from_1e21", "1e21", "1e+21"},
      {"exponent_from_1e21_plain_input", "1000000000000000000000", "1e+21"},
      {"plain_limit_low", "0.000001", "0.000001"},
      {"exponent_below_1e-6", "0.0000001", "1e-7"},
      {"exponent_small", "1e-7", "1e-7"},
      {"exponent_small_digits", "-1.25e-9", "-1.25e-9"},
      {"eighteen_digits", "123456789012345678", "123456789012345678"},
      {"nineteen_digits", "1709633229123456768", "1709633229123456768"},
      {"above_2_53", "9007199254740993", "9007199254740993"},
      {"largest_unsigned", "18446744073709551615", "18446744073709551615"},
      {"beyond_64_bits", "18446744073709551616", "18446744073709552000"},
      {"integral_exponent_still_a_double", "1797298152773999605e0", "1797298152773999600"},
      {"smallest_double", "5e-324", "5e-324"},
      {"smallest_normal", "2.2250738585072014e-308", "2.2250738585072014e-308"},
      {"largest_double", "1.7976931348623157e308", "1.7976931348623157e+308"},
      {"negative_largest", "-1.7976931348623157e+308", "-1.7976931348623157e+308"},
      {"underflow_to_zero", "1e-400", "0"},
      {"long_fraction", "0.1000000000000000055511151231257827", "0.1"},
      {"in_a_record", R"({"Unixtime":1709633229123456789,"v":7.50})",
       R"({"Unixtime":1709633229123456789,"v":7.5})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = normalise(c.in);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r, c.out);
  }
}

TEST(JsonNormalise, StringsAreReadThenEscapedOnce) {
  const TextCase cases[] = {
      {"escapes_kept", R"(["a\"b\\c","\/","\b\f\n\r\t"])", R"(["a\"b\\c","/","\b\f\n\r\t"])"},
      {"controls", R"(["\u0000\u001F\u0001"])", R"(["\u0000\u001f\u0001"])"},
      {"html_escaped", R"(["<a href='x'>&</a>"])",
       R"(["\u003ca href='x'\u003e\u0026\u003c/a\u003e"])"},
      {"html_escape_input", R"(["\u003c\u003E\u0026"])", R"(["\u003c\u003e\u0026"])"},
      {"unicode_escape_to_raw", R"(["\u00e9\u20AC"])", "[\"\xC3\xA9\xE2\x82\xAC\"]"},
      {"surrogate_pair", R"(["\ud83d\ude00"])", "[\"\xF0\x9F\x98\x80\"]"},
      {"raw_non_bmp", "[\"\xF0\x9F\x98\x80\"]", "[\"\xF0\x9F\x98\x80\"]"},
      {"lone_high_surrogate", R"(["a\ud800b"])",
       "[\"a\xEF\xBF\xBD"
       "b\"]"},
      {"lone_low_surrogate", R"(["\udc00"])", "[\"\xEF\xBF\xBD\"]"},
      {"high_then_non_low", R"(["\ud800\u0041"])",
       "[\"\xEF\xBF\xBD"
       "A\"]"},
      {"line_separators", "[\"\xE2\x80\xA8\xE2\x80\xA9\",\"\\u2028\"]",
       R"(["\u2028\u2029","\u2028"])"},
      {"invalid_utf8_repaired", "[\"caf\xE9\",\"\xFF\xFE\"]",
       "[\"caf\xEF\xBF\xBD\",\"\xEF\xBF\xBD\xEF\xBF\xBD\"]"},
      {"invalid_utf8_in_key", "{\"k\xC0\":1}", "{\"k\xEF\xBF\xBD\":1}"},
      {"escaped_nul", R"(["a\u0000b"])", R"(["a\u0000b"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = normalise(c.in);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r, c.out);
  }
}

TEST(JsonNormalise, KeyOrderNestingAndDuplicates) {
  // Keys sort by their decoded bytes, so B (0x42) comes before _ (0x5F) and a (0x61), and letters
  // outside ASCII follow the ASCII ones. For a repeated key the last value replaces the earlier
  // one completely; two objects under one key are not merged.
  const TextCase cases[] = {
      {"sorted_by_bytes", R"({"b":1,"a":2,"B":3,"_":4,"aa":5,"":6})",
       R"({"":6,"B":3,"_":4,"a":2,"aa":5,"b":1})"},
      {"non_ascii_after_ascii",
       "{\"\xC3\xA9t\xC3\xA9\":1,\"zeta\":2,\"\xE2\x82\xAC\":3,\"Zeta\":4}",
       "{\"Zeta\":4,\"zeta\":2,\"\xC3\xA9t\xC3\xA9\":1,\"\xE2\x82\xAC\":3}"},
      {"escaped_key_sorts_by_decoded_bytes", R"({"b":1,"\u0061":2})", R"({"a":2,"b":1})"},
      {"nested_every_level",
       R"({"z":{"y":[{"d":1,"c":[{"f":0,"e":0}]}],"x":null},"a":[[],[[1,2],[]]]})",
       R"({"a":[[],[[1,2],[]]],"z":{"x":null,"y":[{"c":[{"e":0,"f":0}],"d":1}]}})"},
      {"arrays_keep_order", "[3,1,2]", "[3,1,2]"},
      {"duplicate_last_counts", R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {"duplicate_nested", R"({"a":{"x":1},"a":{"y":2}})", R"({"a":{"y":2}})"},
      {"white_space_dropped", " {\n\t\"a\" : [ 1 , true , null ] \r\n} ", R"({"a":[1,true,null]})"},
      {"scalars", R"(["x",true,false,null])", R"(["x",true,false,null])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = normalise(c.in);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r, c.out);
  }
}

TEST(JsonParse, BadInputGivesAClearErrorNeverACrash) {
  // says is only a part of the message, so the wording around it can change without breaking a
  // row.
  struct Case {
    const char* name;
    std::string in;
    ErrorCode code;
    const char* says;  // part of the message
  };
  // A text holding a NUL byte is built with its length, because a std::string made from a bare
  // pointer would end at that byte. In 01 the reader accepts the 0 as a complete number and then
  // complains about what follows, which explains its message. The deep rows would use up the stack
  // of a recursive reader that had no depth limit.
  const Case cases[] = {
      {"empty", "", ErrorCode::syntax, "end of JSON input"},
      {"blank", "  \n", ErrorCode::syntax, "end of JSON input"},
      {"truncated_object", R"({"a":1)", ErrorCode::syntax, "end of JSON input"},
      {"truncated_key", R"({"a)", ErrorCode::syntax, "unterminated string"},
      {"truncated_array", "[1,", ErrorCode::syntax, "end of JSON input"},
      {"truncated_literal", "[tru", ErrorCode::syntax, "beginning of a value"},
      {"trailing_comma", R"({"a":1,})", ErrorCode::syntax, "object key"},
      {"missing_comma", "[1 2]", ErrorCode::syntax, "after an array element"},
      {"missing_colon", R"({"a" 1})", ErrorCode::syntax, "after an object key"},
      {"leading_zero", "01", ErrorCode::syntax, "after the JSON value"},
      {"bare_point", "1.", ErrorCode::syntax, "invalid number"},
      {"plus_sign", "+1", ErrorCode::syntax, "beginning of a value"},
      {"single_quotes", "['a']", ErrorCode::syntax, "character '''"},
      {"raw_control_in_string", "[\"a\x01\"]", ErrorCode::syntax, "control character"},
      {"raw_newline_in_string", "[\"a\nb\"]", ErrorCode::syntax, "control character"},
      {"nul_outside_string", std::string("[1]\0", 4), ErrorCode::syntax, "byte 0x00"},
      {"nul_inside_string", std::string("[\"a\0\"]", 6), ErrorCode::syntax, "byte 0x00"},
      {"bad_escape", R"(["\x41"])", ErrorCode::syntax, "invalid escape"},
      {"short_unicode_escape", R"(["\u12"])", ErrorCode::syntax, "\\u escape"},
      {"second_value", "{} {}", ErrorCode::syntax, "after the JSON value"},
      {"huge_number", "1e400", ErrorCode::number_out_of_range, "beyond the range"},
      {"huge_negative_in_record", R"({"v":-2e308})", ErrorCode::number_out_of_range,
       "beyond the range"},
      {"huge_integer_digits", "[" + std::string(400, '9') + "]", ErrorCode::number_out_of_range,
       "beyond the range"},
      {"deep_arrays", std::string(100000, '['), ErrorCode::too_deep, "nesting deeper"},
      {"deep_objects",
       [] {
         std::string s;
         // The objects are opened 5000 times and not closed, so the error must be about depth and
         // come before the end of the text is reached.
         for (int i = 0; i < 5000; ++i) s += "{\"a\":";
         return s;
       }(),
       ErrorCode::too_deep, "nesting deeper"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The way numbers are stored must not change what is refused, so each bad text is read in both
    // modes and has to give the same code and message part.
    for (auto numbers : {Numbers::through_double, Numbers::exact_integers}) {
      auto r = parse(c.in, numbers);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().code, c.code);
      EXPECT_NE(r.error().message.find(c.says), std::string::npos) << r.error().message;
      // The offset may equal the size, since a text that ends too early fails just past its last
      // byte.
      EXPECT_LE(r.error().offset, c.in.size());
    }
    auto n = normalise(c.in);
    ASSERT_FALSE(n.has_value());
    // normalise has to report the same kind of error as parse, as callers may use either.
    EXPECT_EQ(n.error().code, c.code);
  }
}

TEST(JsonParse, NestingUpToTheLimitIsAccepted) {
  // Exactly kMaxDepth levels pass and come back unchanged; one more pair of brackets is refused by
  // both the reader and the validity check.
  const std::string ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  auto r = normalise(ok);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, ok);
  const std::string deeper = "[" + ok + "]";
  EXPECT_EQ(parse(deeper).error().code, ErrorCode::too_deep);
  EXPECT_FALSE(is_valid(deeper));
}

TEST(JsonParse, ExactIntegersWhereAskedFor) {
  struct Case {
    const char* in;
    const char* out;
    Value::value_t type;
  };
  // Signed 64-bit storage is used first, unsigned storage takes values above its upper end, and
  // what fits neither becomes a double. A -0 is held as a double as well, because an integer has
  // no negative zero and the sign would be lost.
  const Case cases[] = {
      {"1709633229123456768", "1709633229123456768", Value::value_t::number_integer},
      {"-9223372036854775808", "-9223372036854775808", Value::value_t::number_integer},
      {"18446744073709551615", "18446744073709551615", Value::value_t::number_unsigned},
      {"18446744073709551616", "18446744073709552000", Value::value_t::number_float},
      {"-9223372036854775809", "-9223372036854776000", Value::value_t::number_float},
      {"12.50", "12.5", Value::value_t::number_float},
      {"1e2", "100", Value::value_t::number_float},
      {"-0", "-0", Value::value_t::number_float},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = parse(c.in, Numbers::exact_integers);
    ASSERT_TRUE(v.has_value()) << v.error().message;
    EXPECT_EQ(v->type(), c.type);
    EXPECT_EQ(*write(*v), c.out);
  }
  // Exact integers are the default; through_double is asked for by name.
  EXPECT_EQ(parse("1709633229123456768")->type(), Value::value_t::number_integer);
  EXPECT_EQ(parse_lenient("1709633229123456768")->type(), Value::value_t::number_integer);
  EXPECT_EQ(parse("1709633229123456768", Numbers::through_double)->type(),
            Value::value_t::number_float);
}

TEST(JsonLenient, ReadsSloppyWindowsTheWayCallersHandThemOver) {
  // Missing commas and colons are supplied and extra ones dropped. A closing bracket of either
  // kind closes the innermost open container: in [{"v":1},{"v":2}} the last brace ends the array,
  // and the end of the text closes the outer object. A repeated key keeps its first value, the
  // reverse of the strict reader. A key without a value gets null, stray characters between values
  // are skipped, and reading stops after the first complete value.
  const TextCase cases[] = {
      {"missing_comma_between_members", R"({"a":1 "b":2})", R"({"a":1,"b":2})"},
      {"missing_comma_between_elements", R"([1 2 "x"{"k":1}])", R"([1,2,"x",{"k":1}])"},
      {"doubled_commas", R"({"a":[1,,2,],,"b":3,})", R"({"a":[1,2],"b":3})"},
      {"leading_comma", "[,1]", "[1]"},
      {"missing_colon", R"({"a" 1})", R"({"a":1})"},
      {"doubled_colon", R"({"a"::1})", R"({"a":1})"},
      {"unclosed_at_end", R"({"a":[1,{"b":"x")", R"({"a":[1,{"b":"x"}]})"},
      {"array_closed_by_brace", R"({"TopicReads":[{"v":1},{"v":2}})",
       R"({"TopicReads":[{"v":1},{"v":2}]})"},
      {"object_closed_by_bracket", R"([{"a":1]])", R"([{"a":1}])"},
      {"duplicate_first_counts", R"({"a":1,"b":2,"a":3})", R"({"a":1,"b":2})"},
      {"duplicate_first_counts_nested", R"({"x":{"a":"first","a":"second"}})",
       R"({"x":{"a":"first"}})"},
      {"key_without_value", R"({"a":1,"b"})", R"({"a":1,"b":null})"},
      {"stray_characters_skipped", R"({"a":1 xyz "b":[1 @ 2]})", R"({"a":1,"b":[1,2]})"},
      {"text_after_value_ignored", R"({"a":1} trailing {"b":2})", R"({"a":1})"},
      {"unterminated_string", R"({"a":"abc)", R"({"a":"abc"})"},
      {"unknown_escape", R"({"a":"\q"})", R"({"a":"q"})"},
      {"raw_newline_in_string", "{\"a\":\"x\ny\"}", R"({"a":"x\ny"})"},
      {"integers_exact_other_numbers_shortest", R"({"n":1709633229123456768 "m":12.50})",
       R"({"m":12.5,"n":1709633229123456768})"},
      {"strict_input_unchanged", R"({"b":[1,2],"a":{"c":null}})", R"({"a":{"c":null},"b":[1,2]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = normalise_lenient(c.in);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r, c.out);
  }
}

TEST(JsonLenient, StillRefusesWhatHoldsNoValue) {
  struct Case {
    const char* name;
    std::string in;
    ErrorCode code;
  };
  // Leniency covers punctuation, not content. A text in which no value starts is refused, and so
  // are a number beyond the range of a double and nesting that is too deep.
  const Case cases[] = {
      {"empty", "", ErrorCode::syntax},
      {"blank", "   ", ErrorCode::syntax},
      {"word", "hello", ErrorCode::syntax},
      {"huge_number", R"({"a":1e999})", ErrorCode::number_out_of_range},
      {"deep", std::string(50000, '['), ErrorCode::too_deep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_lenient(c.in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_FALSE(r.error().message.empty());
  }
}

TEST(JsonValidateCompact, CompactKeepsBytesAndRefusesInvalidText) {
  // Only white space outside strings is removed. Unlike normalise, compact keeps 12.50 and 1E+2 as
  // spelled, the order of keys, and both members of a repeated key. The row with an escaped quote
  // shows that such a quote does not end the string, or the blank after it would be lost.
  const TextCase ok[] = {
      {"blanks_outside_strings", " { \"b\" : [ 1 , 2 ] ,\n \"a\" : \"x y\" } ",
       R"({"b":[1,2],"a":"x y"})"},
      {"number_texts_kept", "[ 12.50 , 1E+2 , -0 ]", "[12.50,1E+2,-0]"},
      {"escapes_kept", R"([ "\u00e9 \" \\ \/ <" ])", R"(["\u00e9 \" \\ \/ <"])"},
      {"duplicates_kept", R"({ "a":1, "a":2 })", R"({"a":1,"a":2})"},
      {"blank_in_string_kept", "[\" \\\" \"]", "[\" \\\" \"]"},
      {"scalar", " true ", "true"},
  };
  for (const auto& c : ok) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(is_valid(c.in));
    auto r = compact(c.in);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r, c.out);
  }
  const std::string bad[] = {
      "",          "plain text",
      R"({"a":1)", "[1,]",
      "{'a':1}",   "[1]]",
      "\"a\x02\"", std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']')};
  for (const auto& text : bad) {
    // The trace is cut to 20 characters because the last text is a long run of brackets that would
    // flood the output.
    SCOPED_TRACE(text.substr(0, 20));
    EXPECT_FALSE(is_valid(text));
    auto r = compact(text);
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().message.empty());
  }
  // Grammar only: a number a double cannot hold is still valid JSON text.
  EXPECT_TRUE(is_valid("[1e400]"));
}

TEST(JsonValidate, ObjectTextIsAValidTextHoldingAnObject) {
  const struct {
    std::string_view in;
    bool object;
  } cases[] = {
      {"{}", true},        {" \r\n\t{\"a\":[1]} ", true},
      {"{\"a\":1", false}, {"[{}]", false},
      {"\"{}\"", false},   {"", false},
      {"   ", false},      {"\f{}", false},  // form feed is no JSON white space
      {"{} {}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_object_text(c.in), c.object) << c.in;
}

// Registry values and message ids go bare into records only when they read
// as one JSON number; anything else would break the record.
TEST(JsonValidate, NumberTextIsOneWholeJsonNumber) {
  // The whole text must be the number: a blank at either end, a comma or surrounding quotes is
  // enough to refuse it. Forms that many number parsers accept, such as 01, .5, +1, 0x10 and NaN,
  // are not JSON numbers.
  const struct {
    std::string_view in;
    bool number;
  } cases[] = {
      {"0", true},      {"-0", true},     {"12", true},    {"-12.50", true}, {"1e5", true},
      {"1E+2", true},   {"2.5e-3", true}, {"", false},     {"-", false},     {"01", false},
      {"1.", false},    {".5", false},    {"+1", false},   {"1e", false},    {"1e+", false},
      {" 1", false},    {"1 ", false},    {"0x10", false}, {"NaN", false},   {"1,2", false},
      {"\"1\"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_number_text(c.in), c.number) << '"' << c.in << '"';
}

TEST(JsonNormaliseObject, RefusesTextsWithoutAnObject) {
  struct Case {
    const char* in;
    bool strict_ok;
    bool lenient_ok;
    // Rows that at least one reader accepts fill this in as well, but there it is not compared.
    ErrorCode code;  // when refused by both
  };
  // An object cut off at its end is refused by the strict form and closed by the lenient one. In
  // x{} even the lenient form does not skip ahead to a later brace.
  const Case cases[] = {
      {R"({"b":1,"a":2})", true, true, ErrorCode::syntax},
      {R"(  {"a":[1,2)", false, true, ErrorCode::syntax},
      {"[1,2]", false, false, ErrorCode::syntax},
      {R"("text")", false, false, ErrorCode::syntax},
      {"", false, false, ErrorCode::syntax},
      {"x{}", false, false, ErrorCode::syntax},
      {R"({"a":1e999})", false, false, ErrorCode::number_out_of_range},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto strict = normalise_object(c.in);
    auto lenient = normalise_object_lenient(c.in);
    EXPECT_EQ(strict.has_value(), c.strict_ok);
    EXPECT_EQ(lenient.has_value(), c.lenient_ok);
    // An error may be read only from a result that holds no value, so the codes are compared just
    // for the rows that both refuse.
    if (!c.strict_ok && !c.lenient_ok) {
      EXPECT_EQ(strict.error().code, c.code);
      EXPECT_EQ(lenient.error().code, c.code);
    }
  }
  EXPECT_EQ(*normalise_object(R"({"b":1,"a":2})"), R"({"a":2,"b":1})");
  EXPECT_EQ(*normalise_object_lenient(R"(  {"a":[1,2)"), R"({"a":[1,2]})");
  EXPECT_EQ(normalise_object("[1]").error().message, "not a JSON object");
}

// Random documents with the awkward parts: every kind of character in
// strings and keys, numbers across the whole double range, deep-ish nesting.
class DocumentGenerator {
 public:
  // A fixed seed gives the same documents on every run with one standard library, so a failure can
  // be repeated.
  explicit DocumentGenerator(unsigned seed) : rng_(seed) {}

  std::string document() {
    std::string out;
    value(out, 0);
    return out;
  }

 private:
  // Gives a number from 0 to n - 1, so n must be at least 1; a smaller one would turn the range
  // around, which the distribution does not allow.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  void blank(std::string& out) {
    // The empty text is listed twice, so a third of the picks add no white space.
    static const char* blanks[] = {"", "", " ", "\n", "\t ", "\r\n"};
    out += blanks[pick(6)];
  }

  void string(std::string& out) {
    // The pieces are JSON source, so an escape is complete within its piece and joining pieces in
    // whatever order keeps the string well formed. Some are broken on purpose below that level:
    // half a surrogate pair, a lone FF, a cut-off sequence and a surrogate written as UTF-8. They
    // exercise the repair of bad text.
    static const std::string pieces[] = {"a",
                                         "Topic",
                                         " ",
                                         "<",
                                         ">",
                                         "&",
                                         "\\\"",
                                         "\\\\",
                                         "\\/",
                                         "\\n",
                                         "\\u0001",
                                         "\\u00e9",
                                         "\xC3\xA9",
                                         "\xE2\x80\xA8",
                                         "\\u2029",
                                         "\xF0\x9F\x98\x80",
                                         "\\ud83d\\ude00",
                                         "\\ud800",
                                         "\xFF",
                                         "\xE2\x82",
                                         "\xED\xA0\x80",
                                         ".",
                                         "#",
                                         "(",
                                         ")",
                                         "*",
                                         "?",
                                         "=",
                                         "%"};
    out += '"';
    // Zero to five pieces are joined, so empty strings and empty keys turn up often.
    const int n = pick(6);
    for (int i = 0; i < n; ++i) out += pieces[pick(static_cast<int>(std::size(pieces)))];
    out += '"';
  }

  void number(std::string& out) {
    switch (pick(5)) {
      case 0:
        out += std::to_string(pick(2000) - 1000);
        break;
      case 1: {
        // The bounds fit in a signed 64-bit integer but go far beyond 2^53, so most of these
        // values would lose digits if they were read as doubles.
        std::uniform_int_distribution<long long> big(-4000000000000000000LL, 4000000000000000000LL);
        out += std::to_string(big(rng_));
        break;
      }
      case 2: {
        // Any finite double, from its bits.
        std::uniform_int_distribution<std::uint64_t> bits;
        double d;
        // Some bit patterns are infinities or NaN, which JSON cannot spell, so the draw is
        // repeated until the value is finite.
        do {
          const std::uint64_t b = bits(rng_);
          std::memcpy(&d, &b, sizeof d);
        } while (!std::isfinite(d));
        char buf[40];
        // Seventeen significant digits are enough for a double to be read back as exactly the same
        // value.
        std::snprintf(buf, sizeof buf, "%.17g", d);
        out += buf;
        break;
      }
      case 3:
        out += "12.50";
        break;
      default: {
        char buf[40];
        // This gives forms such as 7e-12, with a whole number from 0 to 99 and an exponent from
        // -30 to 29, which stays well inside the range of a double.
        std::snprintf(buf, sizeof buf, "%de%d", pick(100), pick(60) - 30);
        out += buf;
      }
    }
  }

  void value(std::string& out, int depth) {
    // Kinds 4 and up open a container. From depth 6 on only the first four kinds are drawn, so no
    // more than six containers nest and the recursion ends. Kinds 1 and 3 both make a number,
    // which makes numbers twice as likely as strings.
    const int kind = depth > 5 ? pick(4) : pick(6);
    switch (kind) {
      case 0:
        string(out);
        break;
      case 1:
        number(out);
        break;
      case 2:
        out += pick(2) ? "true" : (pick(2) ? "false" : "null");
        break;
      case 3:
        number(out);
        break;
      case 4: {
        out += '[';
        // Zero to four elements; the comma is written before each one but the first, so none is
        // left hanging at the end.
        const int n = pick(5);
        for (int i = 0; i < n; ++i) {
          if (i) out += ',';
          blank(out);
          value(out, depth + 1);
          blank(out);
        }
        out += ']';
        break;
      }
      default: {
        out += '{';
        const int n = pick(5);
        for (int i = 0; i < n; ++i) {
          if (i) out += ',';
          blank(out);
          // Keys are drawn without a check for repeats, so an object may hold the same key twice
          // and the rule for duplicates is tested too.
          string(out);
          out += ':';
          blank(out);
          value(out, depth + 1);
        }
        out += '}';
      }
    }
  }

  std::mt19937 rng_;
};

// Checks the canonical form against itself: it must be a fixed point of normalise, compact and the
// lenient reader, and it must hold the value of the document it came from.
TEST(JsonNormalise, IsIdempotentAndKeepsTheValueOnGeneratedDocuments) {
  DocumentGenerator gen(20261214);
  for (int i = 0; i < 3000; ++i) {
    const std::string doc = gen.document();
    SCOPED_TRACE(doc);
    // A failure here points at the generator or the validity check, before the normaliser comes
    // into play.
    ASSERT_TRUE(is_valid(doc));
    auto once = normalise(doc);
    ASSERT_TRUE(once.has_value()) << once.error().message;
    auto twice = normalise(*once);
    ASSERT_TRUE(twice.has_value()) << twice.error().message;
    EXPECT_EQ(*twice, *once);
    // The canonical text holds the same value, in the document model's own reading too.
    EXPECT_EQ(Value::parse(*once), *parse(doc));
    // Compacting a canonical text changes nothing; the lenient reading of it agrees.
    EXPECT_EQ(*compact(*once), *once);
    // This holds because canonical text has no repeated keys. On the generated text the two
    // readings can differ, as one keeps the last value of a key and the other the first.
    EXPECT_EQ(*normalise_lenient(*once), *once);
  }
}

// The normalisers read texts they can view without building a document;
// on every generated text they give what writing the parsed document gives.
TEST(JsonNormalise, GivesWhatWritingTheParsedDocumentGives) {
  // Another seed than in the test before, so these are different documents.
  DocumentGenerator gen(20261215);
  for (int i = 0; i < 3000; ++i) {
    const std::string doc = gen.document();
    SCOPED_TRACE(doc);
    EXPECT_EQ(*normalise(doc), *write(*parse(doc)));
    // The lenient text is compared with the lenient parse and not with the strict one, since
    // repeated keys would make those two disagree.
    EXPECT_EQ(*normalise_lenient(doc), *write(*parse_lenient(doc)));
  }
}

}  // namespace
}  // namespace tarvo::json
