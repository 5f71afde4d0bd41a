// Model details from model-info files in a folder of the test's own and from
// algorithm-key record texts as the window reader hands them over.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/settings.hpp"
#include "prediction/model_details.hpp"
#include "support/files.hpp"
#include "support/fixtures.hpp"
#include "support/log_capture.hpp"

namespace tarvo::prediction {
namespace {

// The doubled backslashes are JSON escapes inside a raw string, so the parsed path is
// C:\models\m1. The extra text goes in just before the closing brace and therefore has to begin
// with a comma. There is no "Islogistic" member: that detail has to be derived from the algorithm
// name.
std::string info(const std::string& algokey, const std::string& fieldnames,
                 const std::string& extra = "") {
  return R"({"Algokey":")" + algokey + R"(","Fieldnames":")" + fieldnames +
         R"(","DependentVariable":"y","Fullpathtomodels":"C:\\models\\m1","Algo":"linreg",)"
         R"("Identifier":"plant","Minmax":"0,9","MachineLearningAlgorithm":"OLS",)"
         R"("ParameterEstimates":"1.5,2","HasConstantTerm":1)" +
         extra + "}";
}

// Every test works in its own temporary directory, which is also the working directory. The order
// of the members matters: they are initialised from top to bottom, so the directory exists before
// it is entered, and destroyed in reverse, so the directory object goes last.
class ModelInfoFiles : public testing::Test {
 protected:
  void SetUp() override { core::reset_settings_for_testing(); }
  void TearDown() override { core::reset_settings_for_testing(); }
  void write(std::int64_t id, const std::string& text) {
    test::spit(algos_ / model_info_file_name(id), text);
  }
  test::TempDir dir_;
  test::ScopedCwd cwd_{dir_.path()};
  // The folder is created during member initialisation, after dir_ and before SetUp, so tests can
  // write files straight away.
  std::filesystem::path algos_ = [this] {
    std::filesystem::create_directory(dir_.path() / "algos");
    return dir_.path() / "algos";
  }();
  // A relative path, resolved against the working directory that cwd_ sets; a folder outside it
  // would be refused.
  std::string folder_ = "./algos";
};

// Name order is text order, so id 10 comes before id 2 because '1' sorts before '2'. The .txt file
// adds no id.
TEST_F(ModelInfoFiles, IdsComeFromFileNamesInNameOrderAndEveryDetailIsRead) {
  write(10, info("k10", "y,a,b", R"(,"Transformtype":"log")"));
  write(2, info("k2", "y,c"));
  test::spit(algos_ / "notes.txt", "not a model");
  test::LogCapture log;
  const auto got = tarvokolpgetalgokeytids(folder_, {});
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.ids, (std::vector<std::int64_t>{10, 2}));
  ASSERT_EQ(got.models.size(), 2u);
  // Several values differ from the file: backslashes in the path become slashes, the number 1 of
  // HasConstantTerm becomes text, and Islogistic is "0" because the algorithm is OLS.
  const ModelDetails want{.Algokey = "k10",
                          .Fieldnames = "y,a,b",
                          .DependentVariable = "y",
                          .Fullpathtomodels = "C:/models/m1",
                          .Algo = "linreg",
                          .Islogistic = "0",
                          .Identifier = "plant",
                          .Minmax = "0,9",
                          .MachineLearningAlgorithm = "OLS",
                          .ParameterEstimates = "1.5,2",
                          .HasConstantTerm = "1",
                          .Transformtype = "log"};
  EXPECT_EQ(got.models.at(10), want);
  EXPECT_EQ(got.models.at(2).Transformtype, "");  // absent: empty
  EXPECT_EQ(got.fieldnames.at("y,c"), 2);
  EXPECT_TRUE(log.contains("tarvokolpgetalgokeytids FOUND TIDS:")) << log.text();
  EXPECT_TRUE(log.contains("[10 2]")) << log.text();
}

TEST_F(ModelInfoFiles, AThousandFilesAreAllReadAndGrouped) {
  // Odd ids share one field list and even ids another, so a thousand models collapse to two
  // entries in the fieldnames map.
  for (int id = 1; id <= 1000; ++id)
    write(id, info("k" + std::to_string(id), id % 2 ? "y,a" : "y,a,b"));
  const auto got = tarvokolpgetalgokeytids(folder_, {});
  EXPECT_EQ(got.error, "");
  ASSERT_EQ(got.ids.size(), 1000u);
  ASSERT_EQ(got.models.size(), 1000u);
  EXPECT_EQ(got.models.at(1000).Algokey, "k1000");
  EXPECT_EQ(got.fieldnames.size(), 2u);
}

// A file that cannot be opened is only warned about: its id stays in ids but has no entry in
// models, and error stays empty. Code that walks ids must therefore check models before using
// at().
TEST_F(ModelInfoFiles, GivenIdsKeepTheirListWhenAFileIsMissing) {
  write(5, info("k5", "y,a"));
  test::LogCapture log;
  const auto got = tarvokolpgetalgokeytids(folder_, {5, 9});
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.ids, (std::vector<std::int64_t>{5, 9}));
  EXPECT_EQ(got.models.size(), 1u);
  EXPECT_TRUE(got.models.contains(5));
  EXPECT_TRUE(log.contains("WARN [tarvokolpgetalgokeytids open")) << log.text();
}

// Id 0 is a real id. If unparsable text were read as zero, the model kabc would compete with k0
// for the same entry.
TEST_F(ModelInfoFiles, NamesWithoutANumericTopicIdAreSkippedNotReadAsZero) {
  write(0, info("k0", "y,a"));
  test::spit(algos_ / "StreamConsumer_topicidabc_json_.info", info("kabc", "y,a"));
  test::spit(algos_ / "StreamConsumer_top_json_.info", info("kshort", "y,a"));
  write(3, info("k3", "y,a"));
  test::LogCapture log;
  const auto got = tarvokolpgetalgokeytids(folder_, {});
  EXPECT_EQ(got.ids, (std::vector<std::int64_t>{0, 3}));
  EXPECT_TRUE(log.contains("Skipping StreamConsumer_topicidabc_json_.info")) << log.text();
  EXPECT_TRUE(log.contains("Skipping StreamConsumer_top_json_.info")) << log.text();
}

TEST_F(ModelInfoFiles, DetailConversionsTable) {
  struct Case {
    std::string content;
    std::string folder, islogistic, hasconst;
  };
  // An empty or absent path becomes ./models. The logistic test is case-sensitive: "Logistic
  // Regression" gives "1", the lower-case spelling "0". HasConstantTerm may be a number or text
  // and comes out as text, with 0.4 giving "0".
  const std::vector<Case> cases = {
      {R"({"Algokey":"k","Fullpathtomodels":"","MachineLearningAlgorithm":"Logistic Regression","HasConstantTerm":0})",
       "./models", "1", "0"},
      {R"({"Algokey":"k","Fullpathtomodels":"a\\b\\c","MachineLearningAlgorithm":"logistic regression","HasConstantTerm":1})",
       "a/b/c", "0", "1"},
      {R"({"Algokey":"k","Fullpathtomodels":"/m","HasConstantTerm":"1"})", "/m", "0", "1"},
      {R"({"Algokey":"k","HasConstantTerm":0.4})", "./models", "0", "0"},
  };
  for (const auto& c : cases) {
    // Each case replaces the file of id 1, so the read that follows sees only this content.
    write(1, c.content);
    const auto got = tarvokolpgetalgokeytids(folder_, {1});
    ASSERT_TRUE(got.models.contains(1)) << c.content;
    const auto& d = got.models.at(1);
    EXPECT_EQ(d.Fullpathtomodels, c.folder) << c.content;
    EXPECT_EQ(d.Islogistic, c.islogistic) << c.content;
    EXPECT_EQ(d.HasConstantTerm, c.hasconst) << c.content;
  }
}

TEST_F(ModelInfoFiles, SameFieldnamesTwiceGivesTheIdReadLast) {
  write(4, info("k4", "y,a"));
  write(6, info("k6", "y,a"));
  // Given ids are read in the order given, not in name order. Id 4 is read last and replaces 6 in
  // the map; name order would leave 6 there.
  const auto got = tarvokolpgetalgokeytids(folder_, {6, 4});
  EXPECT_EQ(got.fieldnames.at("y,a"), 4);
}

TEST_F(ModelInfoFiles, BrokenFilesAreSkippedAndTheFolderRulesHold) {
  // Valid JSON, but an array where an object is needed, so it is skipped like the files that do
  // not parse.
  write(1, "[1,2]");
  write(2, std::string("\x00\xff\x01binary", 9));
  write(3, "{\"Algokey\":");
  // 17 << 20 is 17825792 bytes, enough to trigger the size limit, which logs the "larger than"
  // line checked below.
  write(4, std::string(17u << 20, ' '));  // far larger than any model description
  write(5, info("k5", "y,a"));
  test::LogCapture log;
  const auto got = tarvokolpgetalgokeytids(folder_, {});
  EXPECT_EQ(got.error, "");
  ASSERT_EQ(got.models.size(), 1u);
  EXPECT_TRUE(got.models.contains(5));
  EXPECT_TRUE(log.contains("larger than")) << log.text();

  std::filesystem::create_directory(dir_.path() / "empty");
  // An empty folder and an unreadable one give different errors, whereas broken files beside one
  // good file give none.
  EXPECT_EQ(tarvokolpgetalgokeytids("./empty", {}).error, "No files found: ./empty");
  EXPECT_EQ(tarvokolpgetalgokeytids("./missing", {}).error, "Cannot read directory: ./missing");
  // Outside the working directory and the roots: not even listed.
  test::LogCapture outside;
  // The error is the same as for a missing folder; only the log tells that the path was refused.
  EXPECT_EQ(tarvokolpgetalgokeytids("/etc", {}).error, "Cannot read directory: /etc");
  // The path starts in an allowed folder but resolves to the parent of the working directory, so
  // the check has to look at the resolved path.
  EXPECT_EQ(tarvokolpgetalgokeytids("algos/../..", {}).error, "Cannot read directory: algos/../..");
  EXPECT_TRUE(outside.contains("outside the allowed folders")) << outside.text();
}

TEST(AlgorithmKeyRecord, RecordTextsTable) {
  struct Case {
    std::string text;
    std::string error, algokey, fieldnames, folder, hasconst;
  };
  // The closing brace is left off so that each case can choose its own ending. In the raw string
  // m\\n is an escaped backslash followed by n, not a line break, and becomes m/n.
  const std::string rec =
      R"({"Algokey":"StreamConsumer_topicid7_json","Fieldnames":"y,a,b","Algo":"linreg",)"
      R"("Topicid":7,"Fullpathtomodels":"m\\n","HasConstantTerm":1,"Islogistic":"0")";
  const std::vector<Case> cases = {
      {rec + "}", "", "StreamConsumer_topicid7_json", "y,a,b", "m/n", "1"},
      // the newest-message form: closing brace dropped, a comma after it
      {rec + ",", "", "StreamConsumer_topicid7_json", "y,a,b", "m/n", "1"},
      // two records: the first counts
      {rec + "," + R"({"Algokey":"other","Algo":"x"},)", "", "StreamConsumer_topicid7_json",
       "y,a,b", "m/n", "1"},
      {rec + "}," + R"({"Algokey":"other","Algo":"x"})", "", "StreamConsumer_topicid7_json",
       "y,a,b", "m/n", "1"},
      {R"(  {"Algokey":"a","Algokey":"b","HasConstantTerm":"1","Fullpathtomodels":""})", "", "a",
       "", "./models", "1"},
      {"[" + rec + "}]", "ERROR parsing json", "", "", "", ""},
      {"12", "ERROR parsing json", "", "", "", ""},
      {"", "ERROR parsing json", "", "", "", ""},
      {R"("text")", "ERROR parsing json", "", "", "", ""},
  };
  // When a key is repeated the first one counts, so Algokey is "a" and not "b". On a parse error
  // every checked detail stays empty, even the folder, which would otherwise default to ./models.
  for (const auto& c : cases) {
    const auto [error, d] = tarvokolpgetalgokey(c.text, 7);
    EXPECT_EQ(error, c.error) << c.text;
    EXPECT_EQ(d.Algokey, c.algokey) << c.text;
    EXPECT_EQ(d.Fieldnames, c.fieldnames) << c.text;
    EXPECT_EQ(d.Fullpathtomodels, c.folder) << c.text;
    EXPECT_EQ(d.HasConstantTerm, c.hasconst) << c.text;
  }
}

}  // namespace
}  // namespace tarvo::prediction
