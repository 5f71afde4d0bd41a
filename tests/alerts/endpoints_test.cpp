// The alert endpoints over real HTTP on loopback: rule uploads and the eight
// on-demand checks for each kind of token.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include "alerts/endpoints.hpp"
#include "alerts/rules.hpp"
#include "alerts_fixture.hpp"
#include "core/logline.hpp"
#include "http/routes.hpp"
#include "outbound/mainemail/mainemail.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"

namespace {

namespace fs = std::filesystem;
using tarvo::test::captured;
using tarvo::test::slurp_file;
using tarvo::test::spit_file;
using ::testing::HasSubstr;

// The two tokens differ only in their first letter, so a reply depends on which token file holds
// the value and not on its length or form.
constexpr const char* kAdmin = "A0123456789012345678901234567890123456789012345678901234567";
constexpr const char* kUser = "U0123456789012345678901234567890123456789012345678901234567";

// Runs the real routes in a server on loopback. The tests send requests through post() and get()
// and then look at the reply, the log and the rule files in the working folder, which client and
// server share because they run in one process.
class AlertEndpoints : public tarvo::test::AlertsWorkDir {
 protected:
  void SetUp() override {
    AlertsWorkDir::SetUp();
    // Routes and the busy flag outlive a single test, so both are cleared first. The busy checks
    // at the end of two tests depend on starting from a cleared flag.
    tarvo::http::unbind_all_routes_for_testing();
    tarvo::http::reset_busy_for_testing();
    for (auto [file, token] : {std::pair{"admin.tok", kAdmin}, std::pair{"user.tok", kUser}}) {
      // The stream is a temporary and closes at the end of this statement, so the token is in the
      // file before its mode is narrowed to the owner.
      std::ofstream(file) << token;
      ::chmod(file, 0600);
    }
    // The routes are bound before the server starts, so no request can meet a server without them.
    tarvo::alerts::register_alerts_routes();
    http_.start();
  }
  void TearDown() override {
    // The server stops first, so no request is still running when the routes are unbound and the
    // base class clears up.
    http_.stop();
    tarvo::http::unbind_all_routes_for_testing();
    AlertsWorkDir::TearDown();
  }
  struct Answer {
    int status = 0;
    std::string body;
  };
  // Makes a new client for each request, so no connection state passes from one case to the next.
  // Without a response the expectation fails and an answer with status 0 comes back, which lets
  // the test go on instead of reading an empty result.
  Answer post(const std::string& path, const std::string& body,
              const std::string& type = "application/json") {
    auto c = http_.client(30);
    auto r = c.Post(path, body, type);
    EXPECT_TRUE(r) << path;
    return r ? Answer{r->status, r->body} : Answer{};
  }
  Answer get(const std::string& target) {
    auto c = http_.client(30);
    auto r = c.Get(target);
    EXPECT_TRUE(r) << target;
    return r ? Answer{r->status, r->body} : Answer{};
  }

  tarvo::test::LoopbackServer http_;
};

TEST_F(AlertEndpoints, UploadTable) {
  const std::string admin = std::string(R"("Token":")") + kAdmin + "\"";
  const std::string user = std::string(R"("Token":")") + kUser + "\"";
  // The document is valid and has the admin token, so its size is the only reason to refuse it:
  // the 10,000,000 filler characters alone exceed the limit of 1,048,576 bytes.
  const std::string huge =
      "{" + admin + R"(,"ConsumerAlerts":[],"Dashurl":")" + std::string(10'000'000, 'x') + "\"}";
  // The first case shows what storing changes: the token is dropped, 30.0 becomes 30 and the
  // ampersand is written as a Unicode escape. The file of a side is written when its list is
  // present, even if empty; null, empty text or a differently spelled key counts as no list.
  const struct {
    const char* name;
    std::string method;
    std::string body;
    std::string type;
    // A refused token gets an empty reply, so for those cases the reason is found in the log
    // alone.
    std::string reply;
    std::string consumer_file;  // "" = not written
    std::string producer_file;
    // A null pointer means that the case expects no particular log line.
    const char* log;
    bool nothing_stored_line = false;  // an accepted upload that stored nothing
  } cases[] = {
      {"admin consumer rules", "POST",
       "{" + admin +
           R"(,"ConsumerAlerts":[{"Action":"Send email","Days":30.0,"Email":"a@b.test"}],"Dashurl":"https://d/?a=1&b=2"})",
       "application/json", "Alerts added",
       R"({"ConsumerAlerts":[{"Action":"Send email","Days":30,"Email":"a@b.test"}],"Dashurl":"https://d/?a=1\u0026b=2"})",
       "", nullptr},
      {"empty producer list writes its file", "POST", "{" + admin + R"(,"ProducerAlerts":[]})",
       "application/json", "Alerts added", "", R"({"ProducerAlerts":[]})", nullptr},
      {"empty text and null write nothing", "POST",
       "{" + admin + R"(,"ProducerAlerts":"","ConsumerAlerts":null})", "application/json",
       "Alerts added", "", "", nullptr, true},
      {"no list at all writes nothing", "POST",
       "{" + admin + R"(,"Dashurl":"https://d/","consumerAlerts":[]})", "application/json",
       "Alerts added", "", "", nullptr, true},
      {"user token", "POST", "{" + user + R"(,"ConsumerAlerts":[]})", "application/json", "", "",
       "", "ERROR [tarvoalerts Alerts Token Error: Invalid token only Admin token allowed.]"},
      {"unknown token", "POST", R"({"Token":"nope","ConsumerAlerts":[]})", "application/json", "",
       "", "", "ERROR [tarvoalerts Alerts Token Error]"},
      {"JSON array", "POST", "[" + std::string("{") + admin + "}]", "application/json",
       "Alerts not added file error", "", "", "ERROR [tarvoalerts Cannot read JSON]"},
      {"URL-encoded body", "POST", "tarvotoken=" + std::string(kAdmin) + "&ConsumerAlerts=x",
       "application/x-www-form-urlencoded", "Alerts not added file error", "", "",
       "ERROR [tarvoalerts Cannot read JSON]"},
      {"malformed JSON", "POST", "{" + admin + R"(,"ConsumerAlerts":[)", "application/json",
       "Alerts not added file error", "", "", "ERROR [tarvoalerts Cannot read JSON]"},
      {"10 MB body", "POST", huge, "application/json",
       "Alerts not added - the rule document holds " + std::to_string(huge.size()) +
           " bytes, more than 1048576",
       "", "", "ERROR [tarvoalerts Cannot read JSON - the rule document holds"},
  };
  for (const auto& c : cases) {
    // Files left by the previous case would otherwise pass for files stored by this one.
    fs::remove("consumeralerts.json");
    fs::remove("produceralerts.json");
    Answer a;
    const std::string log = captured([&] { a = post("/tarvoalerts", c.body, c.type); });
    // Refused and failed uploads answer 200 as well; a client has to read the body to learn the
    // result.
    EXPECT_EQ(a.status, 200) << c.name;
    EXPECT_EQ(a.body, c.reply) << c.name;
    EXPECT_EQ(fs::exists("consumeralerts.json") ? slurp_file("consumeralerts.json") : "",
              c.consumer_file)
        << c.name;
    EXPECT_EQ(fs::exists("produceralerts.json") ? slurp_file("produceralerts.json") : "",
              c.producer_file)
        << c.name;
    if (c.log) {
      EXPECT_THAT(log, HasSubstr(c.log)) << c.name;
    }
    // Compared in both directions: the warning must appear when an accepted upload stored nothing
    // and must be absent in all other cases, including the refused ones.
    EXPECT_EQ(log.find("WARN [tarvoalerts Nothing stored: the document has no \"ConsumerAlerts\" "
                       "and no \"ProducerAlerts\" list (a missing, null or \"\" list stores "
                       "nothing)]") != std::string::npos,
              c.nothing_stored_line)
        << c.name << ": " << log;
  }
  // An upload of one side leaves the other side's file as it was.
  spit_file("produceralerts.json", "earlier");
  // The text in the producer file is not even JSON, so finding it unchanged shows that the upload
  // neither rewrote nor merged it.
  post("/tarvoalerts", "{" + admin + R"(,"ConsumerAlerts":[]})");
  EXPECT_EQ(slurp_file("produceralerts.json"), "earlier");
  // GET: "Alerts added" for a known token, nothing stored.
  fs::remove("consumeralerts.json");
  Answer g;
  // The user token, refused for a POST above, is accepted here, where nothing can be stored. The
  // query also carries an encoded empty object as the rules, which must be ignored.
  std::string log = captured(
      [&] { g = get(std::string("/tarvoalerts?tarvotoken=") + kUser + "&alertsjson=%7B%7D"); });
  EXPECT_EQ(g.body, "Alerts added");
  EXPECT_FALSE(fs::exists("consumeralerts.json"));
  EXPECT_THAT(log, HasSubstr("WARN [tarvoalerts Nothing stored: a GET stores no rules (POST the "
                             "rule document as the body)]"));
  log = captured([&] { g = get("/tarvoalerts?tarvotoken=nope"); });
  EXPECT_EQ(g.body, "");
  EXPECT_THAT(log, HasSubstr("ERROR [tarvoalerts Alerts Token Error]"));
  // Requests to the upload route leave the busy flag raised after their replies. The on-demand
  // checks do not raise it, as the end of the token test shows.
  EXPECT_TRUE(tarvo::http::busy());
}

// The example rule document of docs/endpoints.md, uploaded as written: both
// files are stored, and the checks read every rule of it whole.
// docs/endpoints.md, and the /tarvoalerts example it gives with the
// administrator token in place of its placeholder ("" when either is gone).
std::string endpoints_doc() {
  // The path is built from the source folder, because the test's working folder holds only its own
  // files.
  return slurp_file(fs::path(TARVO_SOURCE_DIR) / "docs" / "endpoints.md");
}
std::string documented_example(const std::string& doc) {
  const auto at = doc.find("Example:\n`{\"Token\":");
  if (at == std::string::npos) return "";
  // The match begins at the word before the example, so the opening backtick has to be looked up
  // from there. The text up to the next backtick is taken, which means the example itself cannot
  // contain one.
  const auto open = doc.find('`', at) + 1;
  std::string example = doc.substr(open, doc.find('`', open) - open);
  const std::string placeholder = "<admin token>";
  const auto token_at = example.find(placeholder);
  if (token_at == std::string::npos) return "";
  return example.replace(token_at, placeholder.size(), kAdmin);
}

TEST_F(AlertEndpoints, TheDocumentedExampleIsStoredAndReadBack) {
  const std::string example = documented_example(endpoints_doc());
  ASSERT_FALSE(example.empty()) << "the /tarvoalerts example or its token placeholder is gone";
  const Answer a = post("/tarvoalerts", example);
  EXPECT_EQ(a.body, "Alerts added");
  // Both sides are read back through the same reader the checks use, so the example is tested for
  // what the checks make of it and not just for being accepted.
  for (const auto side : {tarvo::alerts::Side::consumer, tarvo::alerts::Side::producer}) {
    const auto file = tarvo::alerts::read_rule_file(side);
    // An assertion, because the file is dereferenced below and a failed read has no content to
    // look at.
    ASSERT_TRUE(file) << tarvo::alerts::rule_file_name(side);
    EXPECT_EQ(file->dashurl, "https://dash.example/?v=1");
    EXPECT_TRUE(file->warnings.empty());
    // Without this an empty list would pass, as the loop over the rules would have nothing to
    // test.
    ASSERT_FALSE(file->rules.empty());
    for (const auto& rule : file->rules) {
      EXPECT_TRUE(rule.wrong_keys.empty()) << rule.action;
      EXPECT_GT(rule.days, 0) << rule.action;
      EXPECT_EQ(rule.email, "ops@example.com");
    }
  }
  // An upload with both lists stores the same document for each side, so each file also holds the
  // other side's list. The token must not be kept in either.
  EXPECT_EQ(slurp_file("consumeralerts.json"), slurp_file("produceralerts.json"));
  EXPECT_EQ(slurp_file("consumeralerts.json").find("Token"), std::string::npos);
}

// The curl line docs/endpoints.md gives for an upload, run by the real curl
// against the edge: as written (application/json) and with no content type it
// stores the documented example; without its header, curl labels the body a
// form, which is read before the body, so nothing is stored.
TEST_F(AlertEndpoints, TheDocumentedCurlLineUploadsAndCurlsFormLabelDoesNot) {
  const std::string doc = endpoints_doc();
  const std::string address = "http://127.0.0.1:8080";
  const auto at = doc.find("\ncurl -s " + address + "/tarvoalerts ");
  ASSERT_NE(at, std::string::npos) << "the /tarvoalerts curl line is gone";
  // The match starts at the line end before the command, hence the added one. The command is taken
  // from the document up to its own line end, so it has to fit on a single line.
  std::string line = doc.substr(at + 1, doc.find('\n', at + 1) - at - 1);
  // Only the address is swapped for the port of the running test server; the rest of the command
  // is run as documented.
  line.replace(line.find(address), address.size(),
               "http://127.0.0.1:" + std::to_string(http_.port()));
  const std::string header = " -H 'Content-Type: application/json'";
  // with_header() replaces this text without checking that it exists, and std::string::replace
  // throws when given a position that was not found. The assertion turns a changed document into a
  // readable failure.
  ASSERT_NE(line.find(header), std::string::npos) << line;
  ASSERT_NE(line.find("@rules.json"), std::string::npos) << line;
  // Works on a copy, so each case starts from the documented line.
  const auto with_header = [&](const std::string& replacement) {
    std::string l = line;
    l.replace(l.find(header), header.size(), replacement);
    return l;
  };
  const std::string example = documented_example(doc);
  ASSERT_FALSE(example.empty()) << "the /tarvoalerts example or its token placeholder is gone";
  // The command names the file without a folder, and the shell inherits the test's working folder,
  // so the example has to be written there before any case runs.
  spit_file("rules.json", example);

  // A header given to curl with a name and no value is left out of the request, which makes the
  // second case. With the option removed entirely, curl adds its own form type, which makes the
  // third.
  const struct {
    const char* name;
    std::string command;
    const char* reply;
    bool stored;
  } cases[] = {
      {"as documented", line, "Alerts added", true},
      {"no content type", with_header(" -H 'Content-Type:'"), "Alerts added", true},
      {"curl's form label", with_header(""), "Alerts not added file error", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove("consumeralerts.json");
    fs::remove("produceralerts.json");
    std::string reply;
    captured([&] {
      FILE* p = ::popen(c.command.c_str(), "r");
      // Inside the lambda a failed assertion leaves only the lambda. The expectations after it
      // still run and fail on the empty reply.
      ASSERT_NE(p, nullptr);
      char buf[512];
      while (std::fgets(buf, sizeof buf, p) != nullptr) reply += buf;
      // A zero status shows that curl ran and got an answer, so a missing program or a failed
      // connection is not mistaken for a wrong reply.
      EXPECT_EQ(::pclose(p), 0) << c.command;
    });
    EXPECT_EQ(reply, c.reply) << c.command;
    // The example has rules for both sides, so an upload stores both files or neither.
    EXPECT_EQ(fs::exists("consumeralerts.json"), c.stored);
    EXPECT_EQ(fs::exists("produceralerts.json"), c.stored);
  }
}

TEST_F(AlertEndpoints, UploadIntoAFolderThatCannotTakeTheFiles) {
  // A folder in the rule file's place fails even for root; a read-only
  // working folder fails for everyone else.
  fs::create_directory("consumeralerts.json");
  const std::string body =
      std::string(R"({"Token":")") + kAdmin + R"(","ConsumerAlerts":[],"ProducerAlerts":[]})";
  Answer a;
  std::string log = captured([&] { a = post("/tarvoalerts", body); });
  EXPECT_EQ(a.body, "Alerts not added file error");
  EXPECT_THAT(log, HasSubstr("ERROR [tarvoalerts Cannot write the rule files - "));
  // The consumer file cannot be written, and the producer file must then be missing too, although
  // nothing stood in its way: a failed upload does not leave half of its rules behind.
  EXPECT_FALSE(fs::exists("produceralerts.json"));
  // The folder is still empty, so a plain remove is enough to delete it and clear the way for the
  // second attempt.
  fs::remove("consumeralerts.json");
  // Root may write into a read-only folder, so the second attempt would succeed there and prove
  // nothing. The folder mode is restored right after the request, before any expectation, so that
  // the clean-up can delete files again.
  if (::geteuid() != 0) {
    ::chmod(".", 0555);
    log = captured([&] { a = post("/tarvoalerts", body); });
    ::chmod(".", 0755);
    EXPECT_EQ(a.body, "Alerts not added file error");
    EXPECT_FALSE(fs::exists("consumeralerts.json"));
  }
}

TEST_F(AlertEndpoints, EightEndpointsByToken) {
  // The refusal for a user token has two wordings. The two volume endpoints speak of checking
  // alerts, the other six of deactivating a topic, even where they only send mail or tickets.
  const std::string topic_text =
      "{\"ERROR\":\"Only TARVO administrators can deactivate a Kafka topic.  Contact your "
      "ZUNDA-TARVO administrator to get a valid token.\"}";
  const std::string alerts_text =
      "{\"ERROR\":\"Only TARVO administrators can check alerts.  Contact your ZUNDA-TARVO "
      "administrator to get a valid token.\"}";
  // This reply is for a request without a token, while a known user token gets one of the two
  // texts above. The log line is the same for both.
  const std::string wrong =
      "{\"ERROR\":\"Looks like you have the wrong token. Contact your ZUNDA-TARVO administrator "
      "to get a valid token.\"}";
  const struct {
    const char* path;
    const std::string* user_reply;
    const char* admin_reply;  // with a rule file without rules
  } cases[] = {
      {"/consendemail", &topic_text, "Success: Check your email."},
      {"/conautodisable", &topic_text, "Success: Check your email."},
      {"/conservicenow", &topic_text, "Success: Check ServiceNow for tickets."},
      {"/conegress", &alerts_text, "Success: Check your email."},
      {"/prosendemail", &topic_text, "Success: Check your email."},
      {"/proautodisable", &topic_text, "Success: Check your email."},
      {"/proservicenow", &topic_text, "Success: Check ServiceNow for tickets."},
      {"/proingress", &alerts_text, "Success: Check your email."},
  };
  for (const auto& c : cases) {
    const std::string path = c.path;
    // The files written at the end of the previous round are removed, because the form request
    // below expects the answer for missing rule files.
    fs::remove("consumeralerts.json");
    fs::remove("produceralerts.json");
    Answer a;
    std::string log = captured([&] { a = get(path); });
    EXPECT_EQ(a.body, wrong) << path;
    // The log names the endpoint, which is the path without its leading slash.
    EXPECT_THAT(log, HasSubstr("ERROR [" + path.substr(1) + " Token Error]"));
    log = captured([&] { a = get(path + "?tarvotoken=" + kUser); });
    EXPECT_EQ(a.body, *c.user_reply) << path;
    EXPECT_THAT(log, HasSubstr("ERROR [" + path.substr(1) + " Token Error]"));
    // A form body carries the token as well.
    captured([&] {
      a = post(path, std::string("tarvotoken=") + kAdmin, "application/x-www-form-urlencoded");
    });
    EXPECT_EQ(a.body, "Success: No alerts found.") << path;
    // A rule file with an empty list is a different case from no file: the check runs, has nothing
    // to do and answers with its normal success text instead of reporting that there are no
    // alerts.
    spit_file("consumeralerts.json", R"({"ConsumerAlerts":[],"ProducerAlerts":[]})");
    spit_file("produceralerts.json", R"({"ConsumerAlerts":[],"ProducerAlerts":[]})");
    captured([&] { a = get(path + "?tarvotoken=" + kAdmin); });
    EXPECT_EQ(a.body, c.admin_reply) << path;
    // One file is valid JSON but no object, the other no JSON at all. The four consumer endpoints
    // meet the first and the four producer endpoints the second, and all must give the same error.
    spit_file("consumeralerts.json", "[1,2]");
    spit_file("produceralerts.json", "not json");
    captured([&] { a = get(path + "?tarvotoken=" + kAdmin); });
    EXPECT_EQ(a.body, R"({"ERROR":"Cannot parse json"})") << path;
    EXPECT_EQ(a.status, 200) << path;
  }
  // After all eight endpoints with every kind of token the flag is still down, unlike after an
  // upload.
  EXPECT_FALSE(tarvo::http::busy());
}

TEST_F(AlertEndpoints, AFailedSendIsTheReply) {
  // The rule below needs something to report, or no mail would be attempted. A topic and a
  // consumer from January 2024 are well past its seven days.
  add_topic("orders", "2024-01-01 10:00:00");
  add_consumer("orders", "2024-01-01 10:00:00");
  spit_file("tarvo.env", "MAILSERVER=127.0.0.1\nMAILPORT=1\nFROMADDR=tarvo@example.test\n");
  // The settings have to be reset after the file is written, so that the request uses the mail
  // server given here.
  tarvo::core::reset_settings_for_testing();
  spit_file("consumeralerts.json",
            R"({"ConsumerAlerts":[{"Action":"Send email","Days":7,"Email":"x@y.test"}]})");
  Answer a;
  captured([&] { a = get(std::string("/consendemail?tarvotoken=") + kAdmin); });
  // Only the start is compared, because the rest describes the connection failure and may differ
  // between systems. Unlike the parse error this reply is plain text, not JSON.
  EXPECT_THAT(a.body, ::testing::StartsWith("ERROR: Cannot send email - "));
  // The service keeps serving.
  captured([&] { a = get(std::string("/proingress?tarvotoken=") + kAdmin); });
  // Only a consumer rule file was written, so the producer check has no rules to read.
  EXPECT_EQ(a.body, "Success: No alerts found.");
}

}  // namespace
