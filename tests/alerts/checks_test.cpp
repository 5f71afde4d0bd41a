// The eight alert checks end to end: a registry seeded through its create
// codes, the test services' SMTP receiver, the ServiceNow stand-in and a
// fixed clock. Mails are compared with golden files (the test's unique
// address marker normalised to MARKER).
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "alerts/checks.hpp"
#include "alerts/scan.hpp"
#include "alerts_fixture.hpp"
#include "outbound/mainemail/mainemail.hpp"
#include "support/algo_standins.hpp"
#include "support/closed_port.hpp"
#include "support/log_capture.hpp"

namespace {

namespace fs = std::filesystem;
using tarvo::test::captured;
using tarvo::test::slurp_file;
using tarvo::test::spit_file;
using tarvo::test::utc;
using ::testing::HasSubstr;
using ::testing::Not;
namespace al = tarvo::alerts;
namespace mm = tarvo::outbound;

// Undoes quoted-printable encoding in one pass: an equals sign before a line end is a soft break
// and vanishes, one before two hex digits becomes that byte, and everything else is copied. For
// example "a=3D=\r\nb" gives "a=b". The input must be well formed, since std::stoi throws on a
// pair that does not start with a hex digit.
std::string decode_qp(const std::string& in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); i++) {
    // The soft break is tested before the hex case, because "\r\n" after the equals sign would
    // otherwise reach std::stoi and throw. The bound keeps both lookahead characters inside the
    // string, so an equals sign in the last two places is copied as it is.
    if (in[i] == '=' && i + 2 < in.size() && in[i + 1] == '\r' && in[i + 2] == '\n') {
      i += 2;
    } else if (in[i] == '=' && i + 2 < in.size()) {
      out += static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// Takes the value up to the next line end, so a folded header yields its first line only. The
// search key starts with a line end, which keeps "To" from matching inside "X-Envelope-To"; it
// also means that a header on the very first line of the mail is not found.
std::string header_of(const std::string& mail, const std::string& name) {
  const std::string key = "\r\n" + name + ": ";
  auto pos = mail.find(key);
  if (pos == std::string::npos) return "<missing>";
  pos += key.size();
  return mail.substr(pos, mail.find("\r\n", pos) - pos);
}

// The first blank line after "text/html" ends that part's own headers, and the next line starting
// with two dashes is the MIME boundary. The line end before the boundary belongs to the boundary
// and is left out of the body.
std::string html_of(const std::string& mail) {
  const auto pos = mail.find("text/html");
  if (pos == std::string::npos) return "<no html part>";
  const auto start = mail.find("\r\n\r\n", pos) + 4;
  const auto end = mail.find("\r\n--", start);
  return decode_qp(mail.substr(start, end - start));
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, or the loop would keep finding a match.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
    s.replace(p, from.size(), to);
  return s;
}

// Each test gets its own address marker, settings file and sender setup. Tests then write rules,
// run one check by its id and look at the outcome, the log, the state files in the working folder
// and the mails that arrived.
class ChecksTest : public tarvo::test::AlertsWorkDir {
 protected:
  void SetUp() override {
    AlertsWorkDir::SetUp();
    smtp_ = tarvo::test::smtp_settings();
    // The marker goes into the addresses made by addr(), so a search of the shared mail folder
    // finds this test's mails and not those of another test or an earlier run.
    marker_ = tarvo::test::unique_prefix("al");
    mail_env_ = {{"MAILSERVER", smtp_.host},
                 {"MAILPORT", std::to_string(smtp_.port)},
                 {"FROMADDR", "tarvo@example.test"},
                 {"SMTP_CAFILE", tarvo::test::service_env("TARVO_TEST_TLS_CA")}};
    write_env(mail_env_);
    // The second pair must equal the one given to ServiceNowStandIn in the tests below.
    // Credentials and time limits are set again before each test, so the one-second limits of the
    // hanging ServiceNow test do not carry over to the next one.
    mm::set_sender_credentials({smtp_.user, smtp_.password, "svc", "svc-pw"});
    mm::set_servicenow_timeouts(std::chrono::seconds(3), std::chrono::seconds(5));
  }
  // Replaces the whole settings file, so a key left out of the list is gone and not kept from
  // SetUp. The file is closed before the settings are reset, so that the lines are written out by
  // the time the settings are read again.
  void write_env(const std::vector<std::pair<std::string, std::string>>& kv) {
    std::ofstream out("tarvo.env", std::ios::trunc);
    for (const auto& [k, v] : kv) out << k << "=" << v << "\n";
    out.close();
    tarvo::core::reset_settings_for_testing();
  }
  std::string addr(const std::string& who) const { return who + "-" + marker_ + "@example.test"; }
  // Matches the envelope recipient, not the To header, so it shows who the mail was really
  // delivered to. The line end after the address rules out a longer address that merely starts the
  // same. The result is empty when no such mail arrives within the wait.
  std::optional<tarvo::test::Mail> mail_to(
      const std::string& address, std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    return tarvo::test::wait_for_mail(
        [&](const tarvo::test::Mail& m) {
          return m.text.find("X-Envelope-To: " + address + "\r\n") != std::string::npos;
        },
        wait);
  }
  // The parts of a mail that matter, marker normalised.
  std::string mail_text(const tarvo::test::Mail& m) {
    // A lost header or HTML part appears as its placeholder text, so the golden comparison shows
    // what is missing instead of failing without a hint.
    std::string out = "To: " + header_of(m.text, "To") + "\n";
    out += "Subject: " + header_of(m.text, "Subject") + "\n\n";
    out += html_of(m.text) + "\n";
    return out;
  }
  // Both sides get the same document, so a test can run a consumer and a producer check without
  // writing two files. Rules for the side or action that is not being run must therefore do no
  // harm.
  void rules(const std::string& text) {
    spit_file("consumeralerts.json", text);
    spit_file("produceralerts.json", text);
  }

  // Two stale consumers on one stale topic, one heavy reader, one fresh topic.
  void seed() {
    add_topic("orders", "2024-01-01 10:00:00");
    add_topic("fresh", "2024-05-19 10:00:00");
    // 5,000,000 lies above the 4 MB limit and below the 900 MB limit used in the tests, whether a
    // megabyte is taken as 1,000,000 or 1,048,576 bytes.
    add_write("orders", "2024-03-01 10:00:00", 5'000'000);
    Contact a, b;
    a.email = "a@x.test";
    b.email = "b@x.test";
    // The ampersand is a character that HTML text has to escape.
    b.company = "B & Co";
    // The returned ids are kept because the tests ask for the consumers' active state and expect
    // the ids in ticket bodies.
    c1_ = add_consumer("orders", "2024-04-01 10:00:00", a);
    c2_ = add_consumer("orders", "2024-04-02 10:00:00", b);
    // Only the second consumer reads. Its 2,000,000 is over the 1 MB rule and under the 900 MB
    // rule, so the same data serves both the exceeded and the nothing exceeded case.
    add_read(c2_, "2024-04-03 10:00:00", 2'000'000);
  }

  tarvo::test::SmtpSettings smtp_;
  std::string marker_;
  std::vector<std::pair<std::string, std::string>> mail_env_;
  std::string c1_, c2_;
};

TEST_F(ChecksTest, EveryMailingCheckSendsItsMail) {
  seed();
  // Days and MB appear both as numbers and as quoted text, since rules may carry either form. The
  // two cases ending in "_none" set a limit nothing reaches and still expect a mail, because these
  // are on-demand runs.
  const struct {
    const char* name;
    al::CheckId id;
    const char* rule;  // with %TO%
  } cases[] = {
      {"consumer_sendemail", al::CheckId::consumer_sendemail,
       R"({"Action":"Send email","Days":"30","Email":"%TO%"})"},
      {"consumer_egress", al::CheckId::consumer_egress,
       R"({"Action":"Egress","Days":1,"MB":"1","Email":"%TO%"})"},
      {"consumer_egress_none", al::CheckId::consumer_egress,
       R"({"Action":"Egress","Days":1,"MB":900,"Email":"%TO%"})"},
      {"producer_sendemail", al::CheckId::producer_sendemail,
       R"({"Action":"Send email","Days":"30","Email":"%TO%"})"},
      {"producer_ingress", al::CheckId::producer_ingress,
       R"({"Action":"Ingress","Days":1,"MB":"4","Email":"%TO%"})"},
      {"producer_ingress_none", al::CheckId::producer_ingress,
       R"({"Action":"Ingress","Days":1,"MB":"900","Email":"%TO%"})"},
      // Last: they deactivate what the others report.
      {"consumer_autodisable", al::CheckId::consumer_autodisable,
       R"({"Action":"Auto disable","Days":30,"Email":"%TO%"})"},
      {"producer_autodisable", al::CheckId::producer_autodisable,
       R"({"Action":"Auto disable","Days":"7","Email":"%TO%"})"},
  };
  for (const auto& c : cases) {
    // Every case has its own recipient, so the mail found for it cannot be one that an earlier
    // case sent.
    const std::string to = addr(c.name);
    // The blanks around the address must be trimmed by the check: mail_to() looks for the exact
    // address, and a blank left in place would make it miss the mail.
    const std::string list = "[" + replace_all(c.rule, "%TO%", " " + to + " ") + "]";
    // The same list stands under both keys. Each check must take the list of its own side and,
    // from it, the rules with its own action.
    rules(R"({"Dashurl":"https://dash.test/?a=1&amp;b=2","ConsumerAlerts":)" + list +
          R"(,"ProducerAlerts":)" + list + "}");
    al::CheckOutcome out;
    captured([&] { out = al::run_check(c.id, 0); });
    // An assertion and not an expectation, because the outcome is dereferenced on the next line
    // and holds no value after a failure.
    ASSERT_TRUE(out) << c.name << ": " << out.error().message;
    EXPECT_EQ(*out, al::CheckDone::check_email) << c.name;
    auto m = mail_to(to);
    ASSERT_TRUE(m) << c.name << ": no mail";
    // The golden file is named after the case, not the check id, as the two egress cases and the
    // two ingress cases share an id but produce different mails.
    EXPECT_TRUE(tarvo::test::matches_golden("alerts", std::string("mail_") + c.name + ".txt",
                                            mail_text(*m),
                                            {tarvo::test::normalise::pattern(marker_, "MARKER")}));
  }
  // The auto-disable runs deactivated the stale consumers and the stale topic
  // (deactivation happens before the mail is handed to the server).
  EXPECT_EQ(isactive(c1_), "0");
  EXPECT_EQ(isactive(c2_), "0");
  EXPECT_EQ(isactive("TopicId-orders"), "0");
  // The topic was created on 2024-05-19, too recently for the seven-day rule, which shows that the
  // check does not deactivate every topic it sees.
  EXPECT_EQ(isactive("TopicId-fresh"), "1");
}

TEST_F(ChecksTest, AutoDisableSparesATopicWhoseConsumerReadYesterday) {
  add_topic("orders", "2024-01-01 10:00:00");
  // The topic is old and has no writes, so by itself it would be stale. One byte read by its
  // consumer on 2024-05-19 is enough to keep it active under a seven-day rule.
  add_read(add_consumer("orders", "2024-01-02 10:00:00"), "2024-05-19 10:00:00", 1);
  const std::string to = addr("spared");
  rules(R"({"ProducerAlerts":[{"Action":"Auto disable","Days":7,"Email":")" + to + R"("}]})");
  al::CheckOutcome out;
  captured([&] { out = al::run_check(al::CheckId::producer_autodisable, 0); });
  ASSERT_TRUE(out);
  EXPECT_EQ(isactive("TopicId-orders"), "1");
  // Proving that no mail comes always costs the full wait, so it is cut to 1.5 seconds instead of
  // the default 20.
  EXPECT_FALSE(mail_to(to, std::chrono::milliseconds(1500)));
}

TEST_F(ChecksTest, ARefusingMailServerStopsOnlyTheConsumerSendEmailCheck) {
  seed();
  write_env({{"MAILSERVER", "127.0.0.1"},
             {"MAILPORT", std::to_string(tarvo::test::closed_port())},
             {"FROMADDR", "tarvo@example.test"}});
  // The second rule finds nothing: had it run, the state file would hold only
  // the header line.
  const std::string list = R"([{"Action":"Send email","Days":7,"Email":"x@y.test"},)"
                           R"({"Action":"Send email","Days":9000,"Email":"z@y.test"}])";
  // Consumer and producer checks get the same two rules, so the different state files below come
  // from how each check handles the failed send and not from the input.
  rules(R"({"ConsumerAlerts":)" + list + R"(,"ProducerAlerts":)" + list + "}");
  al::CheckOutcome out;
  std::string log = captured([&] { out = al::run_check(al::CheckId::consumer_sendemail, 0); });
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, al::CheckErrorKind::send_failed);
  EXPECT_FALSE(out.error().message.empty());
  // Counts occurrences, because the test must tell one failed connection from several, which a
  // plain substring match cannot do.
  auto count = [](const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(log, "SendEmail Cannot connect to mailserver - "), 1u);
  // Two rows are the two stale consumers of rule 1. They are still there because the run ended at
  // the failed send and rule 2 never rewrote the file.
  EXPECT_EQ(tarvo::alerts::split_state(slurp_file("consumersendemail.txt")).rows.size(), 2u);

  log = captured([&] { out = al::run_check(al::CheckId::producer_sendemail, 0); });
  ASSERT_FALSE(out);
  EXPECT_EQ(count(log, "SendEmail Cannot connect to mailserver - "),
            1u);  // one stale topic, rule 2 none
  // Here rule 2 did run after the failure of rule 1, found nothing older than 9000 days and left a
  // file without rows. The failure is still the outcome of the run.
  EXPECT_TRUE(tarvo::alerts::split_state(slurp_file("producersendemail.txt")).rows.empty());
}

TEST_F(ChecksTest, EmptyMailSettingsWarnOncePerRunAndActionsGoOn) {
  seed();
  // FROMADDR stays filled, so the warning must name just the two empty keys.
  write_env({{"MAILSERVER", ""}, {"MAILPORT", ""}, {"FROMADDR", "tarvo@example.test"}});
  // Two identical rules, so that a warning given per rule would show up twice in the log.
  rules(R"({"ConsumerAlerts":[{"Action":"Auto disable","Days":7,"Email":"x@y.test"},)"
        R"({"Action":"Auto disable","Days":7,"Email":"x@y.test"}]})");
  al::CheckOutcome out;
  const std::string log =
      captured([&] { out = al::run_check(al::CheckId::consumer_autodisable, 0); });
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, al::CheckDone::check_email);
  const std::string warn =
      "WARN [CheckconsumeralertsAutodisable no alert mail sent: MAILSERVER,MAILPORT empty in "
      "TARVO.ENV]";
  EXPECT_THAT(log, HasSubstr(warn));
  // First and last position being equal means the warning occurs once. The substring check before
  // it is needed, since two failed searches would be equal as well.
  EXPECT_EQ(log.find(warn), log.rfind(warn));
  EXPECT_EQ(isactive(c1_), "0");
}

TEST_F(ChecksTest, RuleFilesMissingOrDamaged) {
  al::CheckOutcome out;
  // No rule file has been written yet. A missing file is a normal result with its own outcome,
  // while a file that exists but cannot be used is an error, as the loop below shows.
  std::string log = captured([&] { out = al::run_check(al::CheckId::producer_servicenow, 0); });
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, al::CheckDone::no_alerts);
  EXPECT_THAT(log, HasSubstr("INFO [CheckproduceralertsServicenow No alerts found]"));

  // The send and auto-disable checks log a parse failure under the bare name of their side, the
  // volume checks under a name with their own suffix. The expected text runs on from the name to
  // the message, so the short name cannot match the longer one.
  const struct {
    al::CheckId id;
    const char* owner;
  } cases[] = {{al::CheckId::consumer_sendemail, "Checkconsumeralerts"},
               {al::CheckId::producer_autodisable, "Checkproduceralerts"},
               {al::CheckId::consumer_egress, "CheckconsumeralertsEgress"},
               {al::CheckId::producer_ingress, "CheckproduceralertsIngress"}};
  // The first text is valid JSON but no object, the second an empty file, the third is cut off and
  // the fourth is no JSON at all. All four must end in the same error kind.
  for (const char* text : {"[]", "", "{\"ConsumerAlerts\":", "\x01\x02"}) {
    rules(text);
    for (const auto& c : cases) {
      log = captured([&] { out = al::run_check(c.id, 0); });
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().kind, al::CheckErrorKind::rules_not_object);
      EXPECT_THAT(log, HasSubstr(std::string("ERROR [") + c.owner + " Cannot parse json]"));
    }
  }
}

TEST_F(ChecksTest, RulesWithValuesOfTheWrongTypeAreSkipped) {
  seed();
  const std::string good = addr("good");
  // In the raw string the backslash sequences reach the file as JSON escapes, so the parser turns
  // them into a real line break inside the address. The third rule also has a blank entry after
  // its last comma.
  rules(R"({"ConsumerAlerts":[)"
        R"({"Action":"Send email","Days":{"n":7},"Email":"x@y.test"},)"
        R"({"Action":"Send email","Days":7,"Email":42},)"
        R"({"Action":"Send email","Days":7,"Email":"Ann <ann@y.test>, bad\r\nBcc: evil@y.test ,)" +
        good + R"(,"}]})");
  al::CheckOutcome out;
  const std::string log =
      captured([&] { out = al::run_check(al::CheckId::consumer_sendemail, 0); });
  // Skipped rules and addresses leave warnings but do not turn the run into a failure.
  ASSERT_TRUE(out);
  EXPECT_THAT(log, HasSubstr("WARN [CheckconsumeralertsSendemail rule 1 of \"ConsumerAlerts\" "
                             "skipped: \"Days\" has a value of the wrong type]"));
  EXPECT_THAT(log, HasSubstr("WARN [CheckconsumeralertsSendemail rule 2 of \"ConsumerAlerts\" "
                             "skipped: \"Email\" has a value of the wrong type]"));
  EXPECT_THAT(log, HasSubstr("WARN [CheckconsumeralertsSendemail rule 3 of \"ConsumerAlerts\": "
                             "\"Ann <ann@y.test>\" is not a plain mail address; skipped]"));
  // The log shows the address with its line break removed, so the entry stays on one log line.
  EXPECT_THAT(log, HasSubstr("\"badBcc: evil@y.test\" is not a plain mail address; skipped]"));
  auto m = mail_to(good);
  ASSERT_TRUE(m);
  // The one usable address of the list still gets its mail, and it alone stands in the To header.
  // Neither the refused entries nor the blank one may leave a trace there.
  EXPECT_EQ(header_of(m->text, "To"), good);
  EXPECT_THAT(m->text, Not(HasSubstr("evil@y.test")));
}

TEST_F(ChecksTest, ServiceNowTicketPerRowAndFailuresGoOn) {
  seed();
  tarvo::test::ServiceNowStandIn sn("svc", "svc-pw");
  // A copy, so the mail settings stay in force and the member is left unchanged.
  auto env = mail_env_;
  env.emplace_back("SERVICE_FORM_FIELDS",
                   R"({"u_topic":"Topic","u_id":"Consumerid","a":"Priority"})");
  write_env(env);
  rules(R"({"ConsumerAlerts":[{"Action":"Servicenow Post","Days":7,"Url":")" + sn.url() +
        R"("}]})");
  al::CheckOutcome out;
  captured([&] { out = al::run_check(al::CheckId::consumer_servicenow, 0); });
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, al::CheckDone::check_servicenow);
  // An assertion, because the tickets are indexed below. There is one ticket for each of the two
  // stale consumers, and each ticket made its own login.
  ASSERT_EQ(sn.tickets().size(), 2u);
  EXPECT_EQ(sn.logins().size(), 2u);
  // The form fields come out ordered by name, not as configured: "a" stands last in
  // SERVICE_FORM_FIELDS and first in the body. The configured value names the column to send, so
  // "Priority" becomes "Low".
  EXPECT_EQ(sn.tickets()[0].body, "a=Low&u_id=" + c1_ + "&u_topic=orders");
  EXPECT_EQ(sn.tickets()[1].body, "a=Low&u_id=" + c2_ + "&u_topic=orders");
  // On demand tickets every row again.
  captured([&] { out = al::run_check(al::CheckId::consumer_servicenow, 0); });
  EXPECT_EQ(sn.tickets().size(), 4u);

  // A closed port: every row is tried, each logs its failed login.
  rules(R"({"ConsumerAlerts":[{"Action":"Servicenow Post","Days":7,"Url":"http://)" +
        tarvo::test::closed_port_address() + R"(/api"}]})");
  const std::string log =
      captured([&] { out = al::run_check(al::CheckId::consumer_servicenow, 0); });
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, al::CheckErrorKind::post_failed);
  EXPECT_EQ(out.error().message, "Cannot authenticate login");
  const std::string line = "ERROR [servicenowpost Cannot authenticate login]";
  ASSERT_NE(log.find(line), std::string::npos);
  // Different first and last positions prove at least two such lines, so the second row was tried
  // after the first had failed.
  EXPECT_NE(log.find(line), log.rfind(line));
}

TEST_F(ChecksTest, VolumeMailThatNothingExceededIsThrottledOnPeriodicRuns) {
  seed();
  const std::string to = addr("none");
  rules(R"({"ConsumerAlerts":[{"Action":"Egress","Days":3,"MB":900,"Email":")" + to + R"("}]})");
  // Counts all mails to this address in the receiver's folder, since mail_to() can only tell that
  // one exists.
  auto mails = [&] {
    std::size_t n = 0;
    for (const auto& e :
         fs::directory_iterator(tarvo::test::service_env("TARVO_TEST_SMTP_MAILDIR")))
      if (slurp_file(e.path()).find("X-Envelope-To: " + to + "\r\n") != std::string::npos) ++n;
    return n;
  };
  captured([&] { (void)al::run_check(al::CheckId::consumer_egress, 1); });  // first: no T.tmp
  // Waiting here makes sure the first mail is already in the folder when the count after the
  // second run is taken.
  ASSERT_TRUE(mail_to(to));
  captured([&] { (void)al::run_check(al::CheckId::consumer_egress, 1); });  // T.tmp fresh
  EXPECT_EQ(mails(), 1u);
  // Every periodic run rewrites T.tmp before asking, so it stays fresh.
  captured([&] { (void)al::run_check(al::CheckId::consumer_egress, 1); });
  // On demand: every time.
  captured([&] { (void)al::run_check(al::CheckId::consumer_egress, 0); });
  captured([&] { (void)al::run_check(al::CheckId::consumer_egress, 0); });
  // Mails may reach the folder after the check has returned, so the count is polled. The steady
  // clock keeps the limit independent of the clock the checks use. Three are expected: one from
  // the first periodic run and one from each on-demand run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (mails() < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(mails(), 3u);
}

TEST_F(ChecksTest, AHangingServiceNowCostsItsTimeOutPerRowAndRowsGoOn) {
  seed();
  tarvo::test::ServiceNowStandIn sn("svc", "svc-pw");
  sn.set_mode(tarvo::test::ServiceNowStandIn::Mode::hang_ticket);
  // Replaces the limits from SetUp, so two hanging rows cost about a second each.
  mm::set_servicenow_timeouts(std::chrono::seconds(1), std::chrono::seconds(1));
  auto env = mail_env_;
  env.emplace_back("SERVICE_FORM_FIELDS", R"({"u_topic":"Topic"})");
  write_env(env);
  rules(R"({"ConsumerAlerts":[{"Action":"Servicenow Post","Days":7,"Url":")" + sn.url() +
        R"("}]})");
  al::CheckOutcome out;
  const std::string log =
      captured([&] { out = al::run_check(al::CheckId::consumer_servicenow, 1); });
  ASSERT_FALSE(out);
  // The message differs from that of a failed login, so the run got past the login and failed at
  // the ticket. Two logins show that the second row was still tried.
  EXPECT_EQ(out.error().message, "Cannot post form");
  EXPECT_EQ(sn.logins().size(), 2u);
  // Both rows were recorded as reported before their tickets were tried.
  EXPECT_EQ(al::split_state(slurp_file("consumerservicenow.txt")).rows.size(), 2u);
  sn.set_mode(tarvo::test::ServiceNowStandIn::Mode::answer);
}

TEST_F(ChecksTest, AMailServerThatDropsTheConnection) {
  seed();
  // Accepts each connection and closes it at once.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port makes the system choose a free one, which getsockname() reads back for the
  // settings file.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::atomic<bool> stop{false};
  // The thread starts after the assertions on the socket, and the next assertions come after the
  // join. An assertion that returned in between would destroy a joinable thread and end the whole
  // test program.
  std::thread dropper([&] {
    while (!stop) {
      const int c = ::accept(fd, nullptr, nullptr);
      if (c >= 0) ::close(c);
    }
  });
  write_env({{"MAILSERVER", "127.0.0.1"},
             {"MAILPORT", std::to_string(ntohs(a.sin_port))},
             {"FROMADDR", "tarvo@example.test"}});
  rules(R"({"ProducerAlerts":[{"Action":"Ingress","Days":1,"MB":4,"Email":"x@y.test"},)"
        R"({"Action":"Send email","Days":7,"Email":"x@y.test"}]})");
  al::CheckOutcome ingress, send;
  captured([&] {
    ingress = al::run_check(al::CheckId::producer_ingress, 1);
    send = al::run_check(al::CheckId::producer_sendemail, 1);
  });
  // The flag is set before the shutdown wakes the blocked accept(), so the loop sees it and ends.
  // Without the shutdown the thread could wait for another connection and the join would hang.
  stop = true;
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  dropper.join();
  ASSERT_FALSE(ingress);
  EXPECT_EQ(ingress.error().kind, al::CheckErrorKind::send_failed);
  ASSERT_FALSE(send);
  // State files are whole: header and the one heavy, one stale topic.
  EXPECT_EQ(al::split_state(slurp_file("produceringress.txt")).header, al::kVolumeProducerHeader);
  EXPECT_EQ(al::split_state(slurp_file("produceringress.txt")).rows.size(), 1u);
  EXPECT_EQ(al::split_state(slurp_file("producersendemail.txt")).rows.size(), 1u);
}

TEST_F(ChecksTest, AnUnusableRegistryIsTheRunsError) {
  seed();
  rules(R"({"ConsumerAlerts":[{"Action":"Send email","Days":7,"Email":"x@y.test"}]})");
  // A folder in place of the database file cannot be opened as a database even with root rights,
  // which removing read permission would not ensure.
  fs::rename("tarvo.db", "tarvo.db.saved");
  fs::create_directory("tarvo.db");
  al::CheckOutcome out;
  captured([&] { out = al::run_check(al::CheckId::consumer_sendemail, 0); });
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, al::CheckErrorKind::scan_failed);
  EXPECT_THAT(out.error().message, HasSubstr("Cannot read the registry - "));
  // The scan fails before any state is written, so an unreadable registry is not recorded as a run
  // that found nothing.
  EXPECT_FALSE(fs::exists("consumersendemail.txt"));
}

}  // namespace
