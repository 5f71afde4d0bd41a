// Rule documents: the rule-file text, which files an upload writes, how rules
// read back, and that a failed store changes no file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "alerts/rules.hpp"
#include "support/fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarvo::alerts;

// Reads bytes as they are, so comparisons are exact. A file that cannot be opened gives "", so a
// match with non-empty text also shows that the file exists.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(RuleFileText, CanonicalFormWithoutToken) {
  const struct {
    const char* upload;
    const char* stored;
  } cases[] = {
      {R"({"Token":"abc","Dashurl":"https://d/?a=1&b=2","ConsumerAlerts":[{"Email":"a@b.c","Days":"30","Action":"Send email"}]})",
       R"({"ConsumerAlerts":[{"Action":"Send email","Days":"30","Email":"a@b.c"}],"Dashurl":"https://d/?a=1\u0026b=2"})"},
      {R"({"ConsumerAlerts":[{"Days":30.0,"MB":1e21,"Url":"<x>"}], "Token": 5})",
       R"({"ConsumerAlerts":[{"Days":30,"MB":1e+21,"Url":"\u003cx\u003e"}]})"},
      {R"( { "z" : { "b" : 1 , "a" : [ 2.50 , "x" ] } , "ProducerAlerts" : [ ] } )",
       R"({"ProducerAlerts":[],"z":{"a":[2.5,"x"],"b":1}})"},
  };
  for (const auto& c : cases) {
    auto up = read_upload(c.upload);
    ASSERT_TRUE(up) << c.upload;
    auto text = rule_file_text(up->document);
    ASSERT_TRUE(text) << c.upload;
    EXPECT_EQ(*text, c.stored) << c.upload;
  }
}

// A numeric token is kept as its digits, while an object or a missing token reads as "" and the
// upload is still accepted.
TEST(ReadUpload, TokenTextAndRefusals) {
  EXPECT_EQ(read_upload(R"({"Token":"tok"})")->token, "tok");
  EXPECT_EQ(read_upload(R"({"Token":12345})")->token, "12345");
  EXPECT_EQ(read_upload(R"({"Token":{"a":1}})")->token, "");
  EXPECT_EQ(read_upload(R"({})")->token, "");
  // "null", an array and a quoted text are valid JSON, yet refused like broken text: the top level
  // has to be an object.
  for (const char* bad : {"", "[1,2]", "\"text\"", "tarvotoken=abc&x=1", "{\"a\":", "null"}) {
    auto up = read_upload(bad);
    ASSERT_FALSE(up) << bad;
    EXPECT_EQ(up.error().kind, UploadErrorKind::not_object) << bad;
  }
  // Ten times 1048576 characters inside otherwise valid JSON, so size is the one reason left to
  // refuse it.
  const std::string huge = "{\"Dashurl\":\"" + std::string(10u << 20, 'x') + "\"}";
  auto up = read_upload(huge);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().kind, UploadErrorKind::too_large);
  EXPECT_NE(up.error().message.find("more than 1048576"), std::string::npos);
}

// An empty array counts as carried, which lets an upload clear a list. A text or object in the
// list's place counts too; a missing key, null and "" do not.
TEST(CarriesList, PresentUnlessNullOrEmptyText) {
  const struct {
    const char* doc;
    bool consumer, producer;
  } cases[] = {
      {R"({"ConsumerAlerts":[],"ProducerAlerts":[]})", true, true},
      {R"({"ConsumerAlerts":"","ProducerAlerts":null})", false, false},
      {R"({"ConsumerAlerts":"x","ProducerAlerts":{}})", true, true},
      {R"({"Dashurl":"d"})", false, false},
  };
  for (const auto& c : cases) {
    auto up = read_upload(c.doc);
    ASSERT_TRUE(up);
    EXPECT_EQ(carries_list(up->document, kConsumerRuleList), c.consumer) << c.doc;
    EXPECT_EQ(carries_list(up->document, kProducerRuleList), c.producer) << c.doc;
  }
}

class StoreRules : public ::testing::Test {
 protected:
  // Declared before cwd_ so that the folder exists when cwd_ is built from its path, and outlives
  // cwd_ on destruction.
  tarvo::test::TempDir dir_;
  tarvo::test::ScopedCwd cwd_{dir_.path()};
};

TEST_F(StoreRules, WritesOnlyTheCarriedListsWhole) {
  std::ofstream("produceralerts.json") << "old producer rules";
  // ProducerAlerts is "" and so not carried: the producer file keeps its old text, while the
  // consumer file gets the whole document, including that empty entry.
  auto up = read_upload(
      R"({"Token":"t","ConsumerAlerts":[{"Action":"Send email"}],"ProducerAlerts":""})");
  ASSERT_TRUE(up);
  ASSERT_TRUE(store_rules(up->document));
  EXPECT_EQ(slurp("consumeralerts.json"),
            R"({"ConsumerAlerts":[{"Action":"Send email"}],"ProducerAlerts":""})");
  EXPECT_EQ(slurp("produceralerts.json"), "old producer rules");
  struct stat st {};
  ASSERT_EQ(::stat("consumeralerts.json", &st), 0);
  // The expected mode follows the umask of whoever runs the test: with 027 it is 0644 & ~027 =
  // 0640.
  EXPECT_EQ(
      st.st_mode & 0777, 0644u & ~[] {
        // umask() can be read only by setting it, so the old value is put straight back.
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
  // No temporary file is left beside the rule files.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(".")) ++files;
  EXPECT_EQ(files, 2u);
}

TEST_F(StoreRules, AFailedWriteChangesNoFile) {
  std::ofstream("consumeralerts.json") << "old consumer rules";
  // A folder in the producer file's place: its rename fails after the
  // consumer text was written to its temporary file.
  fs::create_directory("produceralerts.json");
  auto up = read_upload(R"({"ConsumerAlerts":[],"ProducerAlerts":[]})");
  ASSERT_TRUE(up);
  auto r = store_rules(up->document);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreErrorKind::write_failed);
  // The consumer file must keep its old text although its own write could have succeeded: both
  // lists are stored or neither.
  EXPECT_EQ(slurp("consumeralerts.json"), "old consumer rules");
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(".")) ++files;
  // The two entries are the old consumer file and the folder; a leftover temporary file would make
  // three.
  EXPECT_EQ(files, 2u);
}

// One text is read from both sides. Positions count from 1 over the array as written, so the
// non-object entry is number 4 and the rule after it has position 5, although it is rules[3].
TEST(ParseRuleFile, RulesOfTheSideWithTheirTexts) {
  const std::string text =
      R"({"Dashurl":"https://d/?x=1\u0026y=2","ConsumerAlerts":[)"
      R"({"Action":"Send email","Days":"30","Email":"a@b.c"},)"
      R"({"Action":"Egress","Days":7,"MB":"abc"},)"
      R"({"Action":"Auto disable","Days":{"n":1},"Email":5},)"
      R"("not a rule",)"
      R"({"Action":"Servicenow Post","Days":null,"Url":"http://sn","Email":[1]}],)"
      R"("ProducerAlerts":[{"Action":"Ingress","MB":2.5}]})";
  auto c = parse_rule_file(text, Side::consumer);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->dashurl, "https://d/?x=1&y=2");
  ASSERT_EQ(c->rules.size(), 4u);
  EXPECT_EQ(c->rules[0].days, 30);
  EXPECT_EQ(c->rules[0].days_text, "30");
  EXPECT_EQ(c->rules[1].days_text, "7");
  // Text that is no whole number gives 0, but mb_text keeps what was written. The producer's 2.5
  // below behaves the same way.
  EXPECT_EQ(c->rules[1].mb, 0);
  EXPECT_EQ(c->rules[1].mb_text, "abc");
  // Days holds an object and Email a number. A number is accepted for Days, as in the rule before,
  // but not for Email.
  EXPECT_EQ(wrong_type_text(c->rules[2], {"Days", "Email"}),
            "\"Days\", \"Email\" have a value of the wrong type");
  EXPECT_EQ(c->rules[3].position, 5u);
  EXPECT_EQ(c->rules[3].days_text, "");
  // A null Days counts as absent, not as a wrong type. The faulty Email of this rule is named only
  // when the caller asks about it, so a check can ignore fields it does not use.
  EXPECT_EQ(wrong_type_text(c->rules[3], {"Days", "Url"}), "");
  EXPECT_EQ(wrong_type_text(c->rules[3], {"Email"}), "\"Email\" has a value of the wrong type");
  ASSERT_EQ(c->warnings.size(), 1u);
  EXPECT_EQ(c->warnings[0], "rule 4 of \"ConsumerAlerts\" is not an object");

  auto p = parse_rule_file(text, Side::producer);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->rules.size(), 1u);
  EXPECT_EQ(p->rules[0].mb_text, "2.5");
  EXPECT_EQ(p->rules[0].mb, 0);

  for (const char* bad : {"", "[]", "{", "\"x\""}) {
    auto r = parse_rule_file(bad, Side::consumer);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), RuleFileError::not_object);
  }
}

// Accepts one optional sign followed by digits and nothing else. Spaces, fractions, exponents, a
// second sign and values beyond 64 bits (the twenty nines) all give 0, so a caller cannot tell bad
// text from a real 0.
TEST(WholeOrZero, Table) {
  const struct {
    const char* text;
    std::int64_t want;
  } cases[] = {{"30", 30}, {"+30", 30}, {"-5", -5},
               {"", 0},    {" 30", 0},  {"30.0", 0},
               {"1e3", 0}, {"+-3", 0},  {"99999999999999999999", 0},
               {"abc", 0}};
  for (const auto& c : cases) EXPECT_EQ(whole_or_zero(c.text), c.want) << c.text;
}

}  // namespace
