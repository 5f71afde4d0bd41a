// Series of one entity and sub-topic, and the texts of its records.
#include "rawrecords/customjson_series.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "algoutils/timehelpers.hpp"
#include "common/split.hpp"
#include "rawrecords/entityids.hpp"
#include "rawrecords/subtopics.hpp"
#include "support/log_capture.hpp"

namespace tarvo::rawrecords {
namespace {

using Texts = std::vector<std::string>;
using Numbers = std::vector<double>;
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1733000000));

// Records from JSON texts; the series of them under one spec line.
struct Collected {
  Series s;
  MessagePositions positions;
  std::string log;
};
Collected collect(const Texts& texts, const std::string& spec_line) {
  std::vector<json::Value> values;
  for (const auto& t : texts) values.push_back(json::parse(t).value());
  std::vector<const json::Value*> records;
  for (const auto& v : values) records.push_back(&v);
  const auto spec = SubtopicSpec::parse(spec_line);
  EXPECT_TRUE(spec);
  Collected c;
  test::LogCapture log;
  collect_series(records, *spec, kNow, c.s, c.positions);
  c.log = log.text();
  return c;
}

const std::string kSpec = "0~temp~temp~dev~ts~temp~id:site:unit~lat:lon";

TEST(CustomJsonSeries, ValuesLabelsAndMessageIds) {
  // Arrays give their elements; each record is labelled "Array".
  auto a = collect({R"({"temp":[1,2],"id":"a1","ts":"2024-05-01T00:00:01"})",
                    R"({"temp":[3],"id":"a2","ts":"2024-05-01T00:00:02"})"},
                   kSpec);
  EXPECT_EQ(a.s.cvaluestrarr, (Texts{"1", "2", "3"}));
  EXPECT_EQ(a.s.cvaluefloatarr, (Numbers{1, 2, 3}));
  EXPECT_EQ(a.s.msgidarr, (Texts{"a1(Array):site=,unit=", "a2(Array):site=,unit="}));
  // A text value: one value text, no number, no message-id entry.
  auto t = collect({R"({"temp":"abc","id":"b1"})"}, kSpec);
  EXPECT_EQ(t.s.cvaluestrarr, Texts{"abc"});
  EXPECT_TRUE(t.s.cvaluefloatarr.empty());
  EXPECT_TRUE(t.s.msgidarr.empty());
  // Further message-id paths, one of them empty.
  auto m = collect({R"({"temp":21.5,"id":"M7","site":"","unit":"C"})"}, kSpec);
  EXPECT_EQ(m.s.msgidarr, Texts{"M7(21.5):site=,unit=C"});
  // A record without a value adds nothing at all; an array message id is skipped.
  auto n = collect(
      {R"({"id":"x","ts":"2024-05-01T00:00:01","dev":"d"})", R"({"temp":4,"id":["x"],"dev":"d"})"},
      kSpec);
  EXPECT_EQ(n.s.cvaluestrarr, Texts{"4"});
  EXPECT_EQ(n.s.cdatetimefloatarr.size(), 1u);
  EXPECT_EQ(n.s.cidstrarr, Texts{"d"});
  EXPECT_TRUE(n.s.msgidarr.empty());
  EXPECT_NE(n.log.find("WARN [parsecustomjson Cannot parse JSON - Msgid looks to be a JSON array"),
            std::string::npos);
}

TEST(CustomJsonSeries, TimesAreReadAsUtcInstants) {
  // The server's zone must not move any instant.
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  ::setenv("TZ", "America/New_York", 1);
  ::tzset();
  const std::string now_text = algoutils::format_time_text(1733000000);
  struct Case {
    std::string value;  // JSON text at "ts"
    std::optional<std::string> text;
    double nanos;
    std::string line;  // part of a log line, or ""
  };
  const double now_ns = 1733000000e9;
  const std::vector<Case> cases = {
      {R"("2024-05-01 10:20:30.123Z")", "2024-05-01T10:20:30", 1714558830e9, ""},
      {R"("2024-05-01 10:20:30")", "2024-05-01T10:20:30", 1714558830e9, ""},
      {R"("2024-05-01T10:20:30Z")", "2024-05-01T10:20:30", 1714558830e9, ""},
      {R"("2024-05-01T10:20:3z")", std::nullopt, now_ns,
       "ERROR [parsecustomjson Time format issue:"},  // the "z" is cut with the last digit
      {R"("2024-05-01T10:20:30-05:00")", "2024-05-01T10:20:30", 1714558830e9, ""},
      {R"("2024-05-01T10:20:30.5+02:00")", "2024-05-01T10:20:30", 1714558830e9, ""},
      {R"("2024-05-01")", "2024-05-01T00:00:00", 1714521600e9, ""},
      {"1714558830", "2024-05-01T10:20:30", 1714558830e9, ""},
      {R"("")", now_text, now_ns, ""},
      {"null", now_text, now_ns, ""},
      {R"("yesterday")", now_text, now_ns,
       "WARN [parsecustomjson Cannot parse JSON - Datetime looks to be a JSON array"},
      {R"("2024-13-45T99:99:99")", std::nullopt, now_ns,
       "ERROR [parsecustomjson Time format issue:"},
      {R"("yesterday!")", std::nullopt, now_ns, "ERROR [parsecustomjson Time format issue:"},
  };
  for (const auto& c : cases) {
    const auto v = json::parse(c.value).value();
    test::LogCapture log;
    const SeriesTime t = series_time(&v, kNow);
    EXPECT_EQ(t.text, c.text) << c.value;
    EXPECT_DOUBLE_EQ(t.unix_nanos, c.nanos) << c.value;
    if (c.line.empty())
      EXPECT_EQ(log.text(), "") << c.value;
    else
      EXPECT_NE(log.text().find(c.line), std::string::npos) << c.value << "\n" << log.text();
  }
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

TEST(CustomJsonSeries, IdentifiersAndPositions) {
  EXPECT_EQ(series_identifier("a b,[c]~d"), "a-b(c)d");
  auto c = collect(
      {R"({"temp":1,"id":"p1","lat":"1.5","lon":2.5,"dev":[1]})",
       R"({"temp":2,"id":"p2","lat":"x","lon":"2.5"})", R"({"temp":3,"id":"p3","lat":"4"})"},
      kSpec);
  EXPECT_EQ(c.s.latlongarr, (Numbers{1.5, 2.5, 0, 2.5, 4}));
  EXPECT_EQ(c.positions, (MessagePositions{{"p1", {1.5, 2.5}}, {"p2", {0, 2.5}}}));
  EXPECT_TRUE(c.s.cidstrarr.empty());
  EXPECT_NE(
      c.log.find("ERROR [parsecustomjson Cannot parse JSON - Identifier looks to be a JSON array"),
      std::string::npos);

  const AttrList attrs{"acme", "10.25", "20.5", "site4", "dock"};
  const auto same = own_position(&attrs, {1.5, 2.5, 1.5, 2.5});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->text, "~latuid=10.25000,longuid=20.50000,latmerch=1.50000,longmerch=2.50000");
  EXPECT_EQ(same->distinct, (Numbers{1.5, 2.5}));
  EXPECT_EQ(own_position(&attrs, {1.5, 2.5, 3, 4})->text,
            "~latuid=10.25000,longuid=20.50000,latmerch=na,longmerch=na");
  const AttrList unknown{"acme", "n/a", "20.5", "site4", "dock"};
  EXPECT_FALSE(own_position(&unknown, {1.5, 2.5}));
  EXPECT_FALSE(own_position(nullptr, {1.5, 2.5}));
}

TEST(CustomJsonSeries, CallerPathsAreBounded) {
  EXPECT_TRUE(caller_path("a.b"));
  EXPECT_TRUE(caller_path(std::string(1000, 'a')));
  EXPECT_FALSE(caller_path(std::string(1001, 'a')));
  // A spec line with an overlong value path reads no value.
  auto c = collect({R"({"temp":1})"}, "0~temp~" + std::string(1001, 'v') + "~d~ts~temp~id~-na-");
  EXPECT_TRUE(c.s.cvaluestrarr.empty());
}

TEST(CustomJsonSeries, IdentifierTexts) {
  const auto spec = SubtopicSpec::parse("0~kind~temp~dev~ts~temp~id~-na-").value();
  EXPECT_EQ(spec.label(), "temp");
  const std::string search = search_text("device|dev2", spec, "kind", "a|b", "j1-j2");
  EXPECT_EQ(search,
            "uid:device|dev2,subtopic:kind (temp),value:temp,identifier:dev,datetime:ts,kind:a|b,"
            "Joinedidentifiers:j1-j2");
  const AttrList attrs{"acme", "10.25", "20.5", "site4", "dock"};
  EXPECT_EQ(attribute_text(&attrs, "plant"),
            "oem:acme~lat:10.25~long:20.5~location:site4~identifier:dock,plant");
  EXPECT_EQ(attribute_text(nullptr, "plant"), "");
  const Texts ids{"d1", "d2"}, none;
  EXPECT_EQ(custom_identifier({"temp", &ids, "out", "S", "", "m1(1)", "d1"}),
            "temp~d1,d2~out~S~~Msgsjoined=m1(1)~mainuid=d1");
  EXPECT_EQ(custom_identifier({"temp", &none, "out", "S", "A", "m1(1)", "d1"}),
            "temp~out~S~A~Msgsjoined=m1(1)~mainuid=d1");
  // The message-id text of each position mode.
  const Texts entries{"M7(21.5):unit=C", "M9(3)"};
  const Texts rows{"M7,10.25,20.50"};
  const PositionMap by_uid{{"d1", "1.5,2.5"}};
  const PositionMap by_attr{{"M7", "acme,10.25,20.50,site4,dock"}};
  const MessagePositions own{{"M9", {1, 2}}};
  EXPECT_EQ(message_id_text(entries, "temp", "d1", std::nullopt, {PositionMode::none, &rows}),
            "M7(21.5,10.25,20.50,temp);M9(3)");
  EXPECT_EQ(
      message_id_text(entries, "temp", "d1", std::nullopt, {PositionMode::by_uid, &rows, &by_uid}),
      "M7(21.5,10.25,20.50,temp);M9(3)~latlong=1.5,2.5");
  EXPECT_EQ(message_id_text(entries, "temp", "d1", std::nullopt,
                            {PositionMode::by_attributes, &rows, &by_attr, &own}),
            "M7(21.5,10.25,20.50,temp,site4,dock,{unit=C});M9(3,n/a,n/a,temp,n/a,n/a);"
            "M9(3,1.00000,2.00000,temp,n/a,n/a,{M9(3)})~latlong=");
  OwnPosition pos{"~latuid=1", {}, {}};
  EXPECT_EQ(message_id_text(entries, "temp", "d1", pos, {PositionMode::by_uid, &rows, &by_uid}),
            "M7(21.5):unit=C,M9(3)~latuid=1");
}

// A record's value at a slot is what the path reader finds at the path, for
// walked records and others, records of every kind and paths of every form;
// paths of one equal key share a slot.
TEST(CustomJsonRecordTable, ValuesAreThoseOfThePathReader) {
  const json::Value records = json::parse(R"([
      {"a":1.5,"b":"x","a.b":"dotted","n":{"a":7},"list":[{"v":1},{"v":2}],"e":null},
      {"b":["y"],"c":{"d":1},"0":"zero"},
      ["first","second"],
      "text", 12, null, {}])")
                                  .value();
  const json::Value others = json::parse(R"([{"a":2,"b":"z"},["only"]])").value();
  std::vector<std::string> texts{"a", "b", "a\\.b", "n.a",     "list.#.v", "list.#",
                                 "0", "c", "e",     "missing", "\\a"};
  RecordTable table;
  std::vector<std::optional<json::Path>> paths;
  std::vector<std::size_t> slots;
  for (const auto& t : texts) {
    paths.push_back(caller_path(t));
    ASSERT_TRUE(paths.back()) << t;
    slots.push_back(table.add(paths.back()));
  }
  const std::size_t none = table.add(std::nullopt);
  EXPECT_EQ(slots[10], slots[0]);  // "\a" is the key "a"
  table.walk(records);
  table.walk(json::parse("7").value());  // not an array: nothing walked
  // Paths added after the walk: a walked key keeps its slot, a new key is
  // read with the path reader.
  for (const std::string t : {"b", "zz", "a.x"}) {
    texts.push_back(t);
    paths.push_back(caller_path(t));
    slots.push_back(table.add(paths.back()));
  }
  EXPECT_EQ(slots[11], slots[1]);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Only a walked key has a walked slot, and it is the path's own slot.
    const bool walked =
        i == 0 || i == 1 || i == 2 || i == 6 || i == 7 || i == 8 || i == 9 || i == 10 || i == 11;
    EXPECT_EQ(table.walked_slot(*paths[i]), walked ? std::optional(slots[i]) : std::nullopt)
        << texts[i];
  }
  for (const json::Value* array : {&records, &others})
    for (const json::Value& rec : *array)
      for (std::size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(rec.dump() + " at " + texts[i]);
        json::Value holder;
        const json::Value* got = table.at(rec, slots[i], holder);
        const json::Result want = json::get(rec, *paths[i]);
        EXPECT_EQ(got != nullptr, want.exists());
        if (want.kind() == json::Result::Kind::value) {
          EXPECT_EQ(got, want.value());
        }
        EXPECT_EQ(value_text(got), want.text());
        EXPECT_TRUE(value_text_equals(got, want.text()));
        // The same through the record's row.
        json::Value row_holder;
        EXPECT_EQ(value_text(table.at(table.row(rec), slots[i], row_holder)), want.text());
        json::Value unused;
        EXPECT_EQ(table.at(rec, none, unused), nullptr);
      }
}

// The entity ids and sub-topic lines read through a walk of the window are
// those read with the path reader, over records whose uid and sub-topic are
// texts, numbers, null, booleans, objects, arrays or missing, and records
// that are no objects.
TEST(CustomJsonRecordTable, EntityIdsAndSubtopicLinesThroughTheWalk) {
  const std::string window = R"({"Preprocessdata":[{"StreamTopicDetails":{"TopicReads":[
      {"dev":"d1","kind":"temp","v":1.5},{"dev":7,"kind":"hum","v":2},
      {"dev":2.50,"kind":3.25,"v":3},{"dev":null,"kind":null},{"dev":true,"kind":false},
      {"dev":{"a":1},"kind":[1,2]},{"kind":"temp"},["d9","temp"],"text",null,
      {"dev":"","kind":""},{"dev":"d1","kind":"temp","v":4},{"dev":"d2","kind":"temp"}]}},
      {"StreamTopicDetails":{"TopicReads":[{"dev":"d2","kind":"hum"},{"dev":"d3"}]}}]})";
  const json::Value doc = json::parse(window).value();
  for (const std::string filter : {"uid=dev,filter:allrecords", "uid=dev|kind,filter:allrecords",
                                   "uid=0,filter:allrecords", "uid=dev,filter:kind=temp"}) {
    SCOPED_TRACE(filter);
    const std::vector<std::string> parts{
        filter, "subtopics=kind,v", "values=v,v", "identifiers=dev,dev", "datetime=ts", "msgid=id"};
    RecordTable table;
    for (const auto& k : common::split(entity_path_text(filter), '|')) table.add(caller_path(k));
    for (const auto& t : criteria_path_texts(parts)) table.add(caller_path(t));
    for (const auto& element : doc["Preprocessdata"])
      table.walk(element["StreamTopicDetails"]["TopicReads"]);

    QelidCall ids_call{.myjson = window, .filter = filter, .window = &doc};
    const QelidResult plain = getqelid(ids_call);
    ids_call.table = &table;
    const QelidResult walked = getqelid(ids_call);
    ASSERT_TRUE(plain.ids);
    ASSERT_TRUE(walked.ids);
    EXPECT_EQ(*walked.ids, *plain.ids);
    EXPECT_EQ(walked.uniquedsns, plain.uniquedsns);
    EXPECT_EQ(walked.qelattrmap, plain.qelattrmap);
    EXPECT_EQ(walked.uidkey, plain.uidkey);
    EXPECT_EQ(entity_path_text(filter), plain.uidkey);

    SubtopicsCall lines_call{
        .filterarr = parts, .jkey = std::nullopt, .jvalue = plain.jvalue, .window = &doc};
    if (!plain.jkey.empty()) lines_call.jkey = json::Path::parse(plain.jkey).value();
    const auto plain_lines = parsesubtopics(lines_call);
    lines_call.table = &table;
    const auto walked_lines = parsesubtopics(lines_call);
    ASSERT_TRUE(plain_lines);
    ASSERT_TRUE(walked_lines);
    EXPECT_EQ(*walked_lines, *plain_lines);
    EXPECT_FALSE(plain_lines->empty());
  }
  EXPECT_EQ(entity_path_text("uid=a|b.c,filter:x=1"), "a|b.c");
  EXPECT_EQ(entity_path_text("no comma"), "");
  EXPECT_TRUE(criteria_path_texts({"uid=a,filter:allrecords", "subtopics=a"}).empty());
}

TEST(CustomJsonPositions, Formatters) {
  // The first row of three parts for the id wins; a comma in a position
  // makes the row unusable; an unknown id keeps its head.
  const Texts rows{"M7,1,5,2.5", "M7,10.25,20.50", "M7,99,99", "M3,1,2"};
  const auto f =
      formatLatlongs({"M7(21.5):unit=C", "M9(3)", "M7(21.5)", "M3(x):a=b"}, rows, "temp");
  EXPECT_EQ(f.text, "M7(21.5,10.25,20.50,temp);M9(3);M3(x,1,2,temp)");
  EXPECT_EQ(f.entries.size(), 3u);
  EXPECT_EQ(formatLatlongs({}, rows, "temp").text, "");

  // Without rows the heads are joined in place: the same text as the
  // formatter's, for short lists (compared one by one) and long ones (by
  // hash), repeats and empty heads included.
  Texts many;
  for (int i = 0; i < 40; ++i) many.push_back("M" + std::to_string(i % 13) + "(1):site=x");
  many.push_back("");
  many.push_back(":only=rest");
  for (const Texts& list :
       {Texts{}, Texts{"M7(21.5):unit=C", "M9(3)", "M7(21.5)", "M7(21.5):b"},
        Texts{"", "M1(2)", "", ":a", "M1(2)"}, Texts{"no-colon", "no-colon"}, many}) {
    const std::string expected = formatLatlongs(list, {}, "temp").text;
    EXPECT_EQ(message_heads_text(list), expected);
    EXPECT_EQ(message_id_text(list, "temp", "d1", std::nullopt, {PositionMode::none}), expected);
  }

  const PositionMap attrs{{"M7", "acme,10.25,20.50,site4,dock"}, {"M8", "a,b,c,d"}};
  const auto g = formatLatlongs2({"M7(21.5):unit=C", "M8(1)", ":x"}, attrs, "temp", {});
  EXPECT_EQ(g.text, "M7(21.5,10.25,20.50,temp,site4,dock,{unit=C});M8(1,n/a,n/a,temp,n/a,n/a);");
  // Attribute values of four parts only: the first pass is dropped.
  const MessagePositions own{{"M8", {1.123456, 2}}, {"M7", {5}}};
  EXPECT_EQ(formatLatlongs2({"M7(21.5):unit=C", "M8(1)"}, {{"M8", "a,b,c,d"}}, "temp", own).text,
            "M8(1,1.12346,2.00000,temp,n/a,n/a,{M8(1)})");
  EXPECT_EQ(formatLatlongs2({"M7(21.5)"}, {}, "temp", {}).text, "");
}

}  // namespace
}  // namespace tarvo::rawrecords
