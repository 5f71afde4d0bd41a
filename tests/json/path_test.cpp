/*
 * Selects from JSON documents by path, writes into them by path, and compares the exact text that
 * comes back. The fixture normalises one window text, parses it and keeps a pointer to its first
 * Preprocessdata element, from which most window tests select. Paths are either read from text
 * with Path::parse and Path::of or built by calls such as key, index and all_where, and several
 * tests render a path to text and read it again to show that both forms select the same. The later
 * tests cover refused path texts, wildcard patterns, and setting values in a parsed Value and in
 * raw document text.
 */
#include <gtest/gtest.h>

#include "json/json.hpp"

namespace tarvo::json {
namespace {

// A window as the window reader hands it over (the wrapper with one blank
// after the brace), holding plain records, records with a Row array and a
// topic name full of characters that mean something in path text.
const char* const kWindow =
    R"({ "Preprocessdata":[{"StreamTopicDetails":{"StreamTopic":"mytopic","LastOffset":0,"TopicReads":[
 {"Topic":"temp","hyperprediction":"21.5","Identifier":"dev1","Unixtime":1700000000000000000,"TimeStamp":"2024-01-01T00:00:00","Offset":1,"Partition":0},
 {"Topic":"hum","hyperprediction":40,"Identifier":"dev1","Offset":2,"Partition":0},
 {"Topic":"temp","hyperprediction":22.50,"Identifier":"dev2","Offset":3,"Partition":1},
 {"Topic":"we\"ird(x).y*?","hyperprediction":"q","Offset":4,"a.b":{"c":"dotted"}},
 {"Topic":"temp","Identifier":"dev3","Offset":5,"hyperprediction":null},
 {"Topicid":5,"Topic":"topicid5_array_s","Identifier":"arr1","Row":[{"Topic":"a","hyperprediction":1,"Identifier":"r1"},{"Topic":"b","hyperprediction":"x","Identifier":"r2"},{"Topic":"a","hyperprediction":2.50,"Identifier":"r3"}]},
 {"Topicid":"5","Topic":"topicid5_array_t","Identifier":"","Row":[{"Topic":"b","hyperprediction":3}]}
]}},{"StreamTopicDetails":{"StreamTopic":"other","LastOffset":-1,"TopicReads":[]}}]})";

constexpr const char* kWeird = "we\"ird(x).y*?";

// googletest builds a new fixture for each test, so a test works on its own parsed copy of the
// window and cannot disturb another one.
class JsonPathWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // The window's 22.50 is read as a number and written in its shortest form, which is why the
    // tables below expect 22.5.
    auto text = normalise(kWindow);
    // A fatal failure in SetUp also stops googletest from running the test body, so element_ is
    // not followed while it is still null.
    ASSERT_TRUE(text.has_value()) << text.error().message;
    doc_ = *parse(*text);
    // This points into doc_, so it holds only as long as doc_ is not assigned again and its array
    // is not resized.
    element_ = &doc_["Preprocessdata"][0];
  }
  Value doc_;
  const Value* element_ = nullptr;
};

TEST_F(JsonPathWindow, PathTextsSelectWhatTheCallersRead) {
  // raw is the selection as JSON text and text is the same value for plain use: a string loses its
  // quotes and null becomes empty. A path that selects nothing gives empty for both, so exists is
  // what tells it apart from a null or an empty string.
  struct Case {
    const char* path;
    bool exists;
    const char* raw;
    const char* text;
  };
  // Records lacking the wanted member are left out of a list: seven records give six Identifier
  // values, because the one at Offset 4 has none, while the empty Identifier of the last record
  // stays. The query with != also matches the two Row records, yet they add nothing to [2,4] since
  // they hold no Offset. A "#(...)" query takes the first match and "#(...)#" collects the
  // matches, giving [] when there are none. Topicid=="5" finds the number 5 and the text "5", but
  // Topicid==5.0 finds only the number.
  const Case cases[] = {
      {"StreamTopicDetails.StreamTopic", true, R"("mytopic")", "mytopic"},
      {"StreamTopicDetails.LastOffset", true, "0", "0"},
      {"StreamTopicDetails.TopicReads.#", true, "7", "7"},
      {"StreamTopicDetails.TopicReads.1.hyperprediction", true, "40", "40"},
      {"StreamTopicDetails.TopicReads.0.Unixtime", true, "1700000000000000000",
       "1700000000000000000"},
      {"StreamTopicDetails.TopicReads.#.Identifier", true,
       R"(["dev1","dev1","dev2","dev3","arr1",""])", R"(["dev1","dev1","dev2","dev3","arr1",""])"},
      {R"(StreamTopicDetails.TopicReads.#(Topic=="temp")#.hyperprediction)", true,
       R"(["21.5",22.5,null])", R"(["21.5",22.5,null])"},
      {R"(StreamTopicDetails.TopicReads.#(Topic=="temp").Identifier)", true, R"("dev1")", "dev1"},
      {R"(StreamTopicDetails.TopicReads.#(Topic=="nope")#)", true, "[]", "[]"},
      {R"(StreamTopicDetails.TopicReads.#(Topic=="nope").Identifier)", false, "", ""},
      {R"(StreamTopicDetails.TopicReads.#(Topic=="Temp")#.Offset)", true, "[]", "[]"},
      {R"(StreamTopicDetails.TopicReads.#.Row.#(Topic=="a")#.hyperprediction)", true,
       "[[1,2.5],[]]", "[[1,2.5],[]]"},
      {R"(StreamTopicDetails.TopicReads.#.Row.#(Topic=="a")#.Identifier)", true,
       R"([["r1","r3"],[]])", R"([["r1","r3"],[]])"},
      {R"(StreamTopicDetails.TopicReads.#(Topicid=="5")#.Topic)", true,
       R"(["topicid5_array_s","topicid5_array_t"])", R"(["topicid5_array_s","topicid5_array_t"])"},
      {R"(StreamTopicDetails.TopicReads.#(Topicid==5.0)#.Topic)", true, R"(["topicid5_array_s"])",
       R"(["topicid5_array_s"])"},
      {R"(StreamTopicDetails.TopicReads.#(Topic%"*_array_*")#.Identifier)", true, R"(["arr1",""])",
       R"(["arr1",""])"},
      {R"(StreamTopicDetails.TopicReads.#(Topic%"t?mp")#.Offset)", true, "[1,3,5]", "[1,3,5]"},
      {R"(StreamTopicDetails.TopicReads.#(Topic%"*mp")#.Offset)", true, "[1,3,5]", "[1,3,5]"},
      {R"(StreamTopicDetails.TopicReads.#(Topic%"te")#.Offset)", true, "[]", "[]"},
      {R"(StreamTopicDetails.TopicReads.#(Topic!%"t*")#.Offset)", true, "[2,4]", "[2,4]"},
      {R"(StreamTopicDetails.TopicReads.#(Topic!="temp")#.Offset)", true, "[2,4]", "[2,4]"},
      {R"(StreamTopicDetails.TopicReads.#(Offset==2).Topic)", true, R"("hum")", "hum"},
      {R"(StreamTopicDetails.TopicReads.#(Row.0.Topic=="b")#.Topic)", true,
       R"(["topicid5_array_t"])", R"(["topicid5_array_t"])"},
      {R"(StreamTopicDetails.TopicReads.3.a\.b.c)", true, R"("dotted")", "dotted"},
      {R"(StreamTopicDetails.TopicReads.#(Topic=="we\"ird(x).y*?").Offset)", true, "4", "4"},
      {R"(StreamTopicDetails.TopicReads.#(Topic=="temp")#)", true, nullptr, nullptr},
      {"StreamTopicDetails.TopicReads.4.hyperprediction", true, "null", ""},
      {"StreamTopicDetails.TopicReads.6.Identifier", true, R"("")", ""},
      {"StreamTopicDetails.TopicReads.4.Unixtime", false, "", ""},
      {"StreamTopicDetails.Nope", false, "", ""},
      {"StreamTopicDetails.TopicReads.99", false, "", ""},
      {"StreamTopicDetails.TopicReads.x", false, "", ""},
      {"StreamTopicDetails.StreamTopic.x", false, "", ""},
      {"StreamTopicDetails.StreamTopic.#", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto path = Path::parse(c.path);
    ASSERT_TRUE(path.has_value()) << path.error().message;
    const Result r = get(*element_, *path);
    EXPECT_EQ(r.exists(), c.exists);
    // A null raw marks the row that selects whole records. Only its existence and its round trip
    // are checked here; its text is compared after the loop.
    if (c.raw) {
      EXPECT_EQ(r.raw(), c.raw);
      EXPECT_EQ(r.text(), c.text);
    }
    // The path's own text reads back to the same selection.
    auto again = Path::parse(path->text());
    // The rendered text may be spelled differently from the input, so the two selections are
    // compared and not the two texts.
    ASSERT_TRUE(again.has_value()) << path->text() << ": " << again.error().message;
    EXPECT_EQ(get(*element_, *again).raw(), r.raw()) << path->text();
  }
  // A whole-record selection is the records' canonical JSON, keys sorted.
  const Result temps =
      get(*element_, Path::of(R"(StreamTopicDetails.TopicReads.#(Topic=="temp")#)"));
  // This has to be fatal, because items()[2] is read next and would be out of range with fewer
  // than three records.
  ASSERT_EQ(temps.items().size(), 3u);
  EXPECT_EQ(temps.items()[2].raw(),
            R"({"Identifier":"dev3","Offset":5,"Topic":"temp","hyperprediction":null})");
}

TEST_F(JsonPathWindow, WrapperLevelPaths) {
  // A closing "#" gives the number of elements, here the two windows in the wrapper.
  EXPECT_EQ(get(doc_, Path::of("Preprocessdata.#")).text(), "2");
  EXPECT_EQ(get(doc_, Path::of("Preprocessdata.#.StreamTopicDetails.StreamTopic")).texts(),
            (std::vector<std::string>{"mytopic", "other"}));
  // After an earlier "#" the closing one counts once per element, so the windows with seven
  // records and with none give [7,0].
  EXPECT_EQ(get(doc_, Path::of("Preprocessdata.#.StreamTopicDetails.TopicReads.#")).raw(), "[7,0]");
  EXPECT_EQ(get(doc_, Path::of("Preprocessdata.1.StreamTopicDetails.LastOffset")).text(), "-1");
}

// Names handed to equals are compared as values and not read as path syntax. A name that closes
// the quote and goes on with its own query therefore matches no record, and "*" or "t?mp" match
// nothing because equality knows no wildcards.
TEST_F(JsonPathWindow, CallerTextInTypedQueriesSelectsExactlyThatText) {
  const Path reads = Path::of("StreamTopicDetails.TopicReads");
  const Path topic = Path().key("Topic");
  // Names that would change a query if they were pasted into its text.
  struct Case {
    std::string name;
    const char* offsets;
  };
  const Case cases[] = {
      {kWeird, "[4]"},
      {"temp", "[1,3,5]"},
      {R"(temp")#.Offset)", "[]"},
      {R"(temp" || Topic=="hum)", "[]"},
      {"*", "[]"},
      {"t?mp", "[]"},
      {"", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The builder calls change the path they are called on, so each round starts from a copy and
    // leaves reads as the bare prefix.
    Path p = reads;
    p.all_where(equals(topic, c.name)).key("Offset");
    EXPECT_EQ(get(*element_, p).raw(), c.offsets);
    // The rendered text of a built path is a faithful path text too.
    EXPECT_EQ(get(*element_, Path::of(p.text())).raw(), c.offsets) << p.text();
  }
  // Wildcard patterns built from caller text keep that text literal.
  Path literal_wildcards = reads;
  // literal() escapes what it is given, so the "*" and "?" in the name match only themselves and
  // one record is found.
  literal_wildcards.all_where(like(topic, Pattern().literal("we\"ird(x).y*?"))).key("Offset");
  EXPECT_EQ(get(*element_, literal_wildcards).raw(), "[4]");
  Path literal_question = reads;
  literal_question.all_where(like(topic, Pattern().literal("t?mp"))).key("Offset");
  // With a live "?" this pattern would find the temp records at 1, 3 and 5; as literal text it
  // finds none.
  EXPECT_EQ(get(*element_, literal_question).raw(), "[]");
  Path suffix = reads;
  // any_run adds a working "*" in front of the literal tail, so the two kinds of text can be mixed
  // in one pattern.
  suffix.all_where(like(topic, Pattern().any_run().literal(").y*?"))).key("Offset");
  EXPECT_EQ(get(*element_, suffix).raw(), "[4]");
  // A key holding dots is one key when built by code.
  Path dotted = reads;
  // index(3) is the record with Offset 4. In path text the same key needs an escaped dot, as in
  // a\.b, or it would split into two segments.
  dotted.index(3).key("a.b").key("c");
  EXPECT_EQ(get(*element_, dotted).text(), "dotted");
}

TEST_F(JsonPathWindow, OneScanSelectsTheRecordsOfManyNames) {
  // The Result is a temporary that is gone after this statement, so value() has to point into the
  // document itself for reads to stay usable.
  const Value& reads = *get(*element_, Path::of("StreamTopicDetails.TopicReads")).value();
  const std::vector<std::string> names = {"temp", "hum", "nope", kWeird, "temp"};
  // Groups line up with names by position, and a repeated name gets its full group again: temp
  // stands first and last, and both places hold the records 1, 3 and 5.
  const auto groups = select_equal(reads, Path().key("Topic"), names);
  ASSERT_EQ(groups.size(), names.size());
  auto offsets = [](const std::vector<const Value*>& g) {
    std::string out;
    for (const Value* rec : g) out += *write(rec->at("Offset")) + ",";
    return out;
  };
  EXPECT_EQ(offsets(groups[0]), "1,3,5,");
  EXPECT_EQ(offsets(groups[1]), "2,");
  EXPECT_TRUE(groups[2].empty());
  EXPECT_EQ(offsets(groups[3]), "4,");
  EXPECT_EQ(offsets(groups[4]), "1,3,5,");
  // Numbers compare as numbers, strings as text, exactly as "==" does.
  const std::vector<std::string> ids = {"5", "5.0", "05x"};
  const auto by_id = select_equal(reads, Path().key("Topicid"), ids);
  EXPECT_EQ(by_id[0].size(), 2u);  // the number 5 and the text "5"
  EXPECT_EQ(by_id[1].size(), 1u);  // only the number
  EXPECT_TRUE(by_id[2].empty());
  // The grouped scan must find as many records as a single equals query does for the same text, so
  // a change to one comparison has to be made in the other as well.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    Path p;
    p.all_where(equals(Path().key("Topicid"), ids[i]));
    EXPECT_EQ(get(reads, p).items().size(), by_id[i].size()) << ids[i];
  }
}

TEST(JsonPath, BadPathTextsAreRefusedWithTheReason) {
  // The rows cover empty segments, a lone trailing backslash, a query with no closing bracket, one
  // without an operator, a left side or a right side, an unclosed string, text after the closing
  // bracket, an unknown escape, and an empty segment inside a query's own path.
  const char* bad[] = {
      "",
      "a..b",
      ".a",
      "a.",
      "a\\",
      R"(#(Topic=="x")",
      "#(Topic)",
      R"(#(=="x"))",
      "#(Topic==)",
      R"(#(Topic=="x))",
      R"(#(Topic=="x")z)",
      R"(#(Topic=="x\q"))",
      R"(#(a..b=="x"))",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    auto p = Path::parse(text);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().code, ErrorCode::path);
    EXPECT_FALSE(p.error().message.empty());
  }
  // Path::of throws where Path::parse returns an error, so it suits paths fixed in code and not
  // text that may be malformed.
  EXPECT_THROW(Path::of("a..b"), std::invalid_argument);
  // Plain keys may hold characters that mean something only at a segment's start.
  auto p = Path::parse("a#b.c(d).e=f");
  ASSERT_TRUE(p.has_value());
  // The three segments are "a#b", "c(d)" and "e=f".
  EXPECT_EQ(p->segments().size(), 3u);
  // An escaped "#" is a key, not "every element".
  EXPECT_EQ(get(Value::parse(R"({"#":1})"), Path::of("\\#")).text(), "1");
  // A bare "#" asks for array elements, so on an object it selects nothing even though a key of
  // that name exists.
  EXPECT_EQ(get(Value::parse(R"({"#":1})"), Path::of("#")).exists(), false);
}

TEST(JsonPattern, WildcardsMatchWholeTexts) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // "*" takes a run of characters that may be empty, so "a*c" matches "ac", while "?" needs
  // exactly one. It counts characters and not bytes: the two bytes C3 A9 are one letter and match
  // a single "?". A backslash makes the next character literal.
  const Case cases[] = {
      {"*", "", true},
      {"*", "abc", true},
      {"a*", "abc", true},
      {"*c", "abc", true},
      {"a*c", "ac", true},
      {"a*c", "abxbc", true},
      {"a*c", "abcd", false},
      {"?", "", false},
      {"?", "\xC3\xA9", true},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"abc", "abc", true},
      {"abc", "ABC", false},
      {"a\\*c", "a*c", true},
      {"a\\*c", "abc", false},
      {"a\\?", "a?", true},
      {"a\\\\b", "a\\b", true},
      {"*_array_*", "topicid5_array_s", true},
      {"**a", "bba", true},
      {"*a*b*c*", "xaybzc", true},
      {"*a*b*c*", "xaybz", false},
      {"", "", true},
      {"", "a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
    EXPECT_EQ(Pattern::parse(c.pattern).matches(c.text), c.match);
  }
  // A pattern that backtracks a lot still ends quickly.
  EXPECT_FALSE(Pattern::parse("*a*a*a*a*a*b").matches(std::string(2000, 'a')));
}

TEST(JsonSet, SetsValuesOnDocumentsAndRefusesWhatItCannotFollow) {
  Value doc = *parse(
      R"({"RowsAlignedData":[{"TrainingData":[{"Dependentvariable":"__placeholder","rows":0,"Values":[]},{"Independentvariable":"a","rows":2,"Values":[1,2]}]}]})",
      Numbers::exact_integers);
  // set hands back a result that tests as true on success, so a refused path fails here and not
  // only in the comparison of the whole document.
  ASSERT_TRUE(set(doc, Path::of("RowsAlignedData.0.TrainingData.0.Values"), Value::array({1, 0})));
  ASSERT_TRUE(set(doc, Path::of("RowsAlignedData.0.TrainingData.0.rows"), Value(2)));
  ASSERT_TRUE(
      set(doc, Path::of("RowsAlignedData.0.TrainingData.1.Values"), Value::array({0.5, 1e21})));
  // Neither New nor deep exists yet, so New is made as an object on the way to deep.
  ASSERT_TRUE(set(doc, Path::of("RowsAlignedData.0.New.deep"), Value("x")));
  // TrainingData has two elements, so index 2 is the next free place. An index further out is
  // refused, as RowsAlignedData.5 shows below.
  ASSERT_TRUE(set(doc, Path::of("RowsAlignedData.0.TrainingData.2"), Value::object()));  // appends
  EXPECT_EQ(
      *write(doc),
      R"({"RowsAlignedData":[{"New":{"deep":"x"},"TrainingData":[{"Dependentvariable":"__placeholder","Values":[1,0],"rows":2},{"Independentvariable":"a","Values":[0.5,1e+21],"rows":2},{}]}]})");
  const Value before = doc;
  // The refused paths go past the end of an array, name a key on an array, step into a number, or
  // use "#" and a query, which can stand for several places at once.
  for (const char* path :
       {"RowsAlignedData.5", "RowsAlignedData.x", "RowsAlignedData.0.TrainingData.0.rows.x",
        "RowsAlignedData.#.TrainingData", R"(RowsAlignedData.#(a=="b").x)"}) {
    SCOPED_TRACE(path);
    auto r = set(doc, Path::of(path), Value(1));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, ErrorCode::path);
  }
  EXPECT_EQ(doc, before);  // a refused set changes nothing
  // Members made on the way are objects, so a digit key there is a key.
  Value empty;
  // A null document turns into an object at the first key, and index(0) then meets a missing
  // member, so it becomes the key "0" and not an array place.
  ASSERT_TRUE(set(empty, Path().key("a").index(0), Value(1)).has_value());
  EXPECT_EQ(*write(empty), R"({"a":{"0":1}})");
}

TEST(JsonSet, TextSetterReplacesOnlyTheBytesOfTheValue) {
  // The dataset layout: one blank after the opening bracket, "%.6f" values.
  const std::string dataset =
      R"({"RowsAlignedData":[ {"Consumerid":"c","Topicid":5,"TrainingData":[{"Dependentvariable":"__placeholder","rows":0,"Values":[]},{"Independentvariable":"a","rows":2,"Values":[12.500000,1.000000]}]}]})";
  // raw is the JSON text to put in, and an empty path stands for the whole document.
  struct Case {
    const char* name;
    std::string path;
    std::string raw;
    std::string out;
  };
  // Numbers such as 12.500000 must come through untouched, which reading and writing the document
  // again would not do. A new member goes after the existing ones instead of into sorted order,
  // and the blanks around " 7 " are dropped.
  const Case cases[] = {
      {"labels", "RowsAlignedData.0.TrainingData.0.Values", "[1,0]",
       R"({"RowsAlignedData":[ {"Consumerid":"c","Topicid":5,"TrainingData":[{"Dependentvariable":"__placeholder","rows":0,"Values":[1,0]},{"Independentvariable":"a","rows":2,"Values":[12.500000,1.000000]}]}]})"},
      {"rows", "RowsAlignedData.0.TrainingData.1.rows", "3",
       R"({"RowsAlignedData":[ {"Consumerid":"c","Topicid":5,"TrainingData":[{"Dependentvariable":"__placeholder","rows":0,"Values":[]},{"Independentvariable":"a","rows":3,"Values":[12.500000,1.000000]}]}]})"},
      {"new_member", "RowsAlignedData.0.Extra.x", R"("v")",
       R"({"RowsAlignedData":[ {"Consumerid":"c","Topicid":5,"TrainingData":[{"Dependentvariable":"__placeholder","rows":0,"Values":[]},{"Independentvariable":"a","rows":2,"Values":[12.500000,1.000000]}],"Extra":{"x":"v"}}]})"},
      {"append_element", "RowsAlignedData.0.TrainingData.1.Values.2", " 7 ",
       R"({"RowsAlignedData":[ {"Consumerid":"c","Topicid":5,"TrainingData":[{"Dependentvariable":"__placeholder","rows":0,"Values":[]},{"Independentvariable":"a","rows":2,"Values":[12.500000,1.000000,7]}]}]})"},
      {"whole_document", "", "[]", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty text is refused by the path reader, so the path to the document itself has to be a
    // default Path.
    auto r = set_in_text(dataset, c.path.empty() ? Path() : Path::of(c.path), c.raw);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r, c.out);
    EXPECT_TRUE(is_valid(*r));
  }
  // Keys from callers are escaped; an empty object and null get their first member.
  EXPECT_EQ(*set_in_text("{}", Path().key("a\"b"), "1"), R"({"a\"b":1})");
  EXPECT_EQ(*set_in_text(R"({"a":null})", Path::of("a.b"), "1"), R"({"a":{"b":1}})");
  // With a repeated key the last one is replaced, the same one that counts when the strict reader
  // loads the text.
  EXPECT_EQ(*set_in_text(R"({"k":1,"k":2})", Path::of("k"), "3"), R"({"k":1,"k":3})");
  EXPECT_EQ(*set_in_text(R"({"a\u0062":1})", Path::of("ab"), "2"), R"({"a\u0062":2})");
  // Refusals: bad document, bad value, a path it cannot follow.
  struct Bad {
    std::string text, path, raw;
  };
  // The third row holds a valid value followed by more members, and pasting it in would add an
  // admin key, so the value must be exactly one JSON value. Index 3 is refused because a
  // one-element array can only grow at index 1.
  const Bad bad[] = {
      {R"({"a":1)", "a", "1"},
      {R"({"a":1})", "a", "[1,"},
      {R"({"a":1})", "a", R"(1,"admin":true)"},
      {R"({"a":[1]})", "a.3", "1"},
      {R"({"a":[1]})", "a.x", "1"},
      {R"({"a":1})", "a.b", "1"},
      {R"({"a":[1]})", "a.#", "1"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.text + " " + b.path + " " + b.raw);
    auto r = set_in_text(b.text, Path::of(b.path), b.raw);
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().message.empty());
  }
}

}  // namespace
}  // namespace tarvo::json
