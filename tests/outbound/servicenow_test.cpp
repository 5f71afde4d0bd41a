// Servicenowpost against the ServiceNow stand-in: login with a cookie, the
// mapped ticket form, the outcome texts, time-outs and certificate checks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "core/settings.hpp"
#include "outbound/mainemail/mainemail.hpp"
#include "support/algo_standins.hpp"
#include "support/fixtures.hpp"
#include "support/log_capture.hpp"

namespace {

using tarvo::test::ServiceNowStandIn;
using ::testing::HasSubstr;
using ::testing::Not;
namespace mm = tarvo::outbound;

// Gives each test its own working directory, but writes no tarvo.env: a test calls write_env
// itself before it posts.
class ServiceNowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The user name and password hold a space, "&" and "=", characters that would break the login
    // form if they were not encoded.
    mm::set_sender_credentials({"", "", "svc user", "p&ss=w rd"});
    // Set before each test because FailuresGiveTheirOutcomeTexts shortens them.
    mm::set_servicenow_timeouts(std::chrono::seconds(5), std::chrono::seconds(10));
  }
  void write_env(const std::vector<std::pair<std::string, std::string>>& kv) {
    std::ofstream out(dir_.path() / "tarvo.env", std::ios::trunc);
    for (const auto& [k, v] : kv) out << k << "=" << v << "\n";
    // The file has to be complete on disk before the reset makes the settings be read again.
    out.close();
    tarvo::core::reset_settings_for_testing();
  }
  tarvo::test::TempDir dir_;
  tarvo::test::ScopedCwd cwd_{dir_.path()};
};

// Eleven columns: the second is the consumer and the last the producer. The producer row below has
// ten, with the producer second and no consumer, so the meaning of a column depends on the type
// passed along.
const std::string kConsumerRow =
    "2026-12-14 10:00:00,ConsumerId-1,orders,broker1,9092,Acme,ops@acme.test,Ann Lee,idle "
    "reader,DC 1,ProducerId-9";
const std::string kProducerRow =
    "2026-12-14 09:00:00,ProducerId-7,sales,broker2,9093,Acme,ops@acme.test,Bob,silent,DC2";

// Maps form field names to column names. "Nothing" names no known column and 7 is not a string;
// neither field appears in the expected forms. The outer single quotes belong to the setting's
// value and are taken off when it is read.
const std::string kAllFields =
    R"('{"assigned_to":"Assignedto","priority":"Priority","u_lastread":"LastReadofTopic",)"
    R"("u_lastwrite":"LastWritetoTopic","u_consumer":"Consumerid","u_producer":"Producerid",)"
    R"("u_topic":"Topic","u_host":"Brokerhost","u_port":"Brokerport","u_company":"Companyname",)"
    R"("u_email":"Contactemail","u_name":"Contactname","short_description":"Description",)"
    R"("u_location":"Location","u_other":"Nothing","u_number":7}')";

TEST_F(ServiceNowTest, LoginThenMappedFormWithTheSessionCookie) {
  ServiceNowStandIn sn("svc user", "p&ss=w rd");
  write_env({{"SERVICE_FORM_FIELDS", kAllFields}, {"SERVICE_ASSIGNEE", "ops team"}});
  // The expected fields are in name order and form-encoded: a space becomes "+", "@" becomes "%40"
  // and ":" becomes "%3A". The consumer form has no u_lastwrite; the producer form has neither
  // u_lastread nor u_consumer. A field that does not fit the type is left out, not sent empty.
  const struct {
    const char* types;
    const std::string* row;
    std::string expected_form;
  } cases[] = {
      {"consumer", &kConsumerRow,
       "assigned_to=ops+team&priority=Low&short_description=idle+reader&u_company=Acme&"
       "u_consumer=ConsumerId-1&u_email=ops%40acme.test&u_host=broker1&"
       "u_lastread=2026-12-14+10%3A00%3A00&u_location=DC+1&u_name=Ann+Lee&u_port=9092&"
       "u_producer=ProducerId-9&u_topic=orders"},
      {"producer", &kProducerRow,
       "assigned_to=ops+team&priority=Low&short_description=silent&u_company=Acme&"
       "u_email=ops%40acme.test&u_host=broker2&u_lastwrite=2026-12-14+09%3A00%3A00&"
       "u_location=DC2&u_name=Bob&u_port=9093&u_producer=ProducerId-7&u_topic=sales"},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    auto out = mm::Servicenowpost(sn.url(), *c.row, c.types, "");
    EXPECT_TRUE(out.ok) << out.text;
    EXPECT_EQ(out.text, ServiceNowStandIn::kTicketReply);
    // Exactly one ticket for each call: the count must be 1 after the first and 2 after the
    // second.
    ASSERT_EQ(sn.tickets().size(), ++n);
    const auto t = sn.tickets().back();
    EXPECT_EQ(t.body, c.expected_form) << c.types;
    // This is the type sent when SERVICE_CONTENTTYPE is not set; the next test sets it.
    EXPECT_EQ(t.content_type, "application/json");
    EXPECT_EQ(t.target, "/api/now/ticket");
  }
  // Two posts make two logins, so the session cookie is not kept from one call to the next.
  ASSERT_EQ(sn.logins().size(), 2u);
  EXPECT_EQ(sn.logins()[0].body, "password=p%26ss%3Dw+rd&username=svc+user");
  EXPECT_TRUE(sn.refused().empty());
  // The substr drops the first and last character of the constant, its single quotes.
  EXPECT_EQ(mm::service_form_fields(), kAllFields.substr(1, kAllFields.size() - 2));
}

TEST_F(ServiceNowTest, TwoFieldsAndAContentTypeAndAShortRow) {
  ServiceNowStandIn sn("svc user", "p&ss=w rd");
  write_env({{"SERVICE_FORM_FIELDS", R"('{"d":"Description","p":"Priority","x":"Location"}')"},
             {"SERVICE_CONTENTTYPE", "application/x-www-form-urlencoded"}});
  // The row has nine columns. The ninth, "why", is the description; the location would be the
  // tenth.
  auto out = mm::Servicenowpost(sn.url(), "a,b,c,d,e,f,g,h,why", "consumer", "");
  ASSERT_TRUE(out.ok) << out.text;
  ASSERT_EQ(sn.tickets().size(), 1u);
  // Column 10 is missing from the row: its field goes out empty.
  EXPECT_EQ(sn.tickets()[0].body, "d=why&p=Low&x=");
  EXPECT_EQ(sn.tickets()[0].content_type, "application/x-www-form-urlencoded");
}

TEST_F(ServiceNowTest, BadFormMapStopsAfterTheLogin) {
  ServiceNowStandIn sn("svc user", "p&ss=w rd");
  // An empty map, text that is not JSON, and valid JSON that is an array and not an object all
  // have to be refused.
  for (const char* fields : {"", "{not json", "[\"Topic\"]"}) {
    write_env({{"SERVICE_FORM_FIELDS", std::string("'") + fields + "'"}});
    tarvo::test::start_log_capture();
    auto out = mm::Servicenowpost(sn.url(), kConsumerRow, "consumer", "");
    const std::string log = tarvo::test::stop_log_capture();
    EXPECT_FALSE(out.ok) << fields;
    EXPECT_FALSE(out.text.empty());
    EXPECT_THAT(log, HasSubstr("ERROR [servicenowpost - ")) << fields;
  }
  // Each of the three calls logged in before its map was looked at, so there are 3 logins and no
  // ticket.
  EXPECT_EQ(sn.logins().size(), 3u);
  EXPECT_TRUE(sn.tickets().empty());
}

TEST_F(ServiceNowTest, FailuresGiveTheirOutcomeTexts) {
  write_env({{"SERVICE_FORM_FIELDS", R"('{"t":"Topic"}')"}});
  // Short limits, because the hanging cases below wait them out in full.
  mm::set_servicenow_timeouts(std::chrono::seconds(2), std::chrono::seconds(2));
  {
    // Nothing listens on this port, so the connection is refused at once. The login that hangs in
    // the next block gives the same text, so callers cannot tell the two apart by it.
    const std::string url =
        "http://127.0.0.1:" + std::to_string(tarvo::test::refused_port()) + "/x";
    auto out = mm::Servicenowpost(url, kConsumerRow, "consumer", "");
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.text, "Cannot authenticate login");
  }
  {
    ServiceNowStandIn sn("svc user", "p&ss=w rd");
    sn.set_mode(ServiceNowStandIn::Mode::hang_login);
    auto out = mm::Servicenowpost(sn.url(), kConsumerRow, "consumer", "");
    EXPECT_EQ(out.text, "Cannot authenticate login");
  }
  {
    ServiceNowStandIn sn("svc user", "p&ss=w rd");
    sn.set_mode(ServiceNowStandIn::Mode::hang_ticket);
    const auto start = std::chrono::steady_clock::now();
    tarvo::test::start_log_capture();
    auto out = mm::Servicenowpost(sn.url(), kConsumerRow, "consumer", "");
    const std::string log = tarvo::test::stop_log_capture();
    // The limits are 2 s each; 15 s is a loose bound that still fails if the call waits without
    // one.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.text, "Cannot post form");
    EXPECT_THAT(log, HasSubstr("ERROR [servicenowpost Cannot post form]"));
  }
  {
    ServiceNowStandIn sn("svc user", "p&ss=w rd");
    // The ticket request gets an answer that breaks off, which is logged with a text of its own
    // and also counts as a failure.
    sn.set_mode(ServiceNowStandIn::Mode::cut_ticket_reply);
    tarvo::test::start_log_capture();
    auto out = mm::Servicenowpost(sn.url(), kConsumerRow, "consumer", "");
    const std::string log = tarvo::test::stop_log_capture();
    EXPECT_FALSE(out.ok);
    EXPECT_THAT(log, HasSubstr("ERROR [servicenowpost Cannot read website response - "));
  }
}

TEST_F(ServiceNowTest, WrongLoginLeavesTheTicketRefused) {
  ServiceNowStandIn sn("svc user", "other password");
  write_env({{"SERVICE_FORM_FIELDS", R"('{"t":"Topic"}')"}});
  auto out = mm::Servicenowpost(sn.url(), kConsumerRow, "consumer", "");
  // The login answer is not looked at; the ticket then gets the server's refusal body.
  EXPECT_EQ(out.text, "no session");
  EXPECT_EQ(sn.refused().size(), 2u);
  EXPECT_TRUE(sn.tickets().empty());
}

TEST_F(ServiceNowTest, HttpsIsVerifiedAndPlainHttpIsWarned) {
  ServiceNowStandIn tls("svc user", "p&ss=w rd", /*tls=*/true);
  write_env({{"SERVICE_FORM_FIELDS", R"('{"t":"Topic"}')"}});
  tarvo::test::start_log_capture();
  auto untrusted = mm::Servicenowpost(tls.url(), kConsumerRow, "consumer", "");
  std::string log = tarvo::test::stop_log_capture();
  EXPECT_EQ(untrusted.text, "Cannot authenticate login");
  EXPECT_TRUE(tls.logins().empty());
  EXPECT_THAT(log, Not(HasSubstr("plain http")));

  write_env({{"SERVICE_FORM_FIELDS", R"('{"t":"Topic"}')"},
             {"SERVICE_CAFILE", tarvo::test::service_env("TARVO_TEST_TLS_CA")}});
  auto trusted = mm::Servicenowpost(tls.url(), kConsumerRow, "consumer", "");
  EXPECT_TRUE(trusted.ok) << trusted.text;
  ASSERT_EQ(tls.tickets().size(), 1u);
  EXPECT_EQ(tls.tickets()[0].body, "t=orders");

  ServiceNowStandIn plain("svc user", "p&ss=w rd");
  tarvo::test::start_log_capture();
  (void)mm::Servicenowpost(plain.url(), kConsumerRow, "consumer", "");
  log = tarvo::test::stop_log_capture();
  EXPECT_THAT(log, HasSubstr("WARN [servicenowpost The ServiceNow URL uses plain http"));
  // The warning about plain http must not quote the password.
  EXPECT_THAT(log, Not(HasSubstr("p&ss=w rd")));
}

}  // namespace
