// The mail senders against the real SMTP receiver (STARTTLS + AUTH), and
// against tiny misbehaving SMTP peers for the failure paths.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "core/logline.hpp"
#include "core/settings.hpp"
#include "outbound/mainemail/alert_mail_limit.hpp"
#include "outbound/mainemail/mainemail.hpp"
#include "support/closed_port.hpp"
#include "support/fixtures.hpp"
#include "support/log_capture.hpp"

namespace {

using tarvo::test::Mail;
using ::testing::HasSubstr;
using ::testing::Not;
namespace mm = tarvo::outbound;

// A working directory with a tarvo.env for the mail server of the test
// services, settings reset, and the sender credentials set.
class MailTest : public ::testing::Test {
 protected:
  // Runs before each test, and DroppedConnectionIsAnErrorAndTheNextMailStillGoes calls it again by
  // hand to get back to the real server. It sets marker_ anew, so addresses for later mails have
  // to be built after it.
  void SetUp() override {
    smtp_ = tarvo::test::smtp_settings();
    marker_ = tarvo::test::unique_prefix("m");
    write_env({{"MAILSERVER", smtp_.host},
               {"MAILPORT", std::to_string(smtp_.port)},
               {"FROMADDR", "tarvo@example.test"},
               {"SMTP_CAFILE", tarvo::test::service_env("TARVO_TEST_TLS_CA")}});
    mm::set_sender_credentials({smtp_.user, smtp_.password, "", ""});
  }
  // Truncates the file, so the list passed in is the whole configuration: a key left out is gone,
  // not kept from SetUp. CertificateFromAnUnknownAuthorityIsRefused depends on that.
  void write_env(const std::vector<std::pair<std::string, std::string>>& kv) {
    std::ofstream out(dir_.path() / "tarvo.env", std::ios::trunc);
    for (const auto& [k, v] : kv) out << k << "=" << v << "\n";
    // Closed before the reset so that the buffered lines are on disk by the time the settings are
    // read again.
    out.close();
    tarvo::core::reset_settings_for_testing();
  }
  // The marker in the local part keeps one test's mails apart from another's at the receiver: "a"
  // becomes "a-<marker>@example.test".
  std::string addr(const std::string& who) const { return who + "-" + marker_ + "@example.test"; }
  std::optional<Mail> mail_to(const std::string& address) {
    return mail_to_within(address, std::chrono::seconds(20));
  }
  // The wait is an upper limit when a mail is expected, but a check that no mail came spends all
  // of it, so such checks pass a short one.
  std::optional<Mail> mail_to_within(const std::string& address, std::chrono::milliseconds wait) {
    return tarvo::test::wait_for_mail(
        [&](const Mail& m) {
          // The line break is part of the search text, so an address matches only as a whole line
          // and not as the start of a longer one.
          return m.text.find("X-Envelope-To: " + address + "\r\n") != std::string::npos;
        },
        wait);
  }

  tarvo::test::TempDir dir_;
  // Must stay below dir_: members are built in declaration order and this one uses dir_.path().
  // Destruction runs the other way, so cwd_ goes before the directory does.
  tarvo::test::ScopedCwd cwd_{dir_.path()};
  tarvo::test::SmtpSettings smtp_;
  std::string marker_;
};

// Returns the value of the first header with this name, up to its line end; a folded continuation
// line is not joined on. "\r\nTo: a, b\r\n" with name "To" gives "a, b".
std::string header(const std::string& mail, const std::string& name) {
  // The leading line break ties the match to the start of a line, so "To" does not match inside
  // "X-Envelope-To".
  const std::string key = "\r\n" + name + ": ";
  auto pos = mail.find(key);
  if (pos == std::string::npos) return "<missing>";
  pos += key.size();
  return mail.substr(pos, mail.find("\r\n", pos) - pos);
}

// Undoes quoted-printable: "=C3=A9" becomes the two bytes C3 A9, and "=" at a line end joins the
// two lines. An "=" with fewer than two characters after it is copied as it is.
std::string decode_qp(const std::string& in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); i++) {
    // The soft line break has to be tested before the hex case, because std::stoi throws on
    // "\r\n", which holds no digit.
    if (in[i] == '=' && i + 2 < in.size() + 0 && in[i + 1] == '\r' && in[i + 2] == '\n') {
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

std::string decode_b64(const std::string& in) {
  std::string clean;
  // The base64 text is wrapped into lines in the mail; the breaks are taken out so that the
  // decoder sees one unbroken run of four-character groups.
  for (char c : in)
    if (c != '\r' && c != '\n') clean += c;
  std::string out(clean.size(), '\0');
  // EVP_DecodeBlock writes 3 bytes for each 4 characters, so a buffer as long as the input is
  // large enough.
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(clean.data()),
                          static_cast<int>(clean.size()));
  out.resize(static_cast<std::size_t>(std::max(n, 0)));
  // The decoder counts padding as zero bytes, so one byte is dropped for each trailing "=". "YWI="
  // decodes to 3 bytes, and dropping one leaves "ab".
  for (auto it = clean.rbegin(); it != clean.rend() && *it == '='; ++it) out.pop_back();
  return out;
}

// The content of the MIME part whose headers contain `marker`, decoded.
std::string part_body(const std::string& mail, const std::string& marker) {
  auto pos = mail.find(marker);
  if (pos == std::string::npos) return "<no such part>";
  // Goes back to the boundary line before the marker, so the encoding is found whether its header
  // stands above or below the marker, and never taken from a neighbouring part.
  const auto headers_start = mail.rfind("\r\n--", pos);
  // The blank line ends the part's headers; the 4 skips its "\r\n\r\n".
  const auto start = mail.find("\r\n\r\n", pos) + 4;
  // The line break before a boundary belongs to the boundary, so it is left out of the content.
  // That lets callers compare the result for exact equality.
  const auto end = mail.find("\r\n--", start);
  const std::string headers = mail.substr(headers_start, start - headers_start);
  const std::string raw = mail.substr(start, end - start);
  if (headers.find("quoted-printable") != std::string::npos) return decode_qp(raw);
  if (headers.find("base64") != std::string::npos) return decode_b64(raw);
  return raw;
}

std::string html_of(const Mail& m) {
  return part_body(m.text, "text/html");
}

TEST_F(MailTest, AlertTableOfTwoRowsToTwoRecipientsInOneMail) {
  // The first row carries markup in its description and the second an ampersand in its topic, so
  // both cells must come out escaped: "<b>" as "&lt;b&gt;" and "&" as "&amp;".
  const std::vector<std::string> rows = {
      "2026-12-14 10:00:00,ConsumerId-1,orders,broker1,9092,Acme,ops@acme,Ann,late "
      "<b>reader</b>,DC1,ProducerId-9",
      "2026-12-14 11:00:00,ConsumerId-2,pay & "
      "ship,broker2,9093,Acme,ops@acme,Bob,idle,DC2,ProducerId-8"};
  const std::string to = addr("a") + "," + addr("b");
  // The id list comes before the type here, while constructmsgbody takes the type first. Both are
  // strings, so a swap would still compile.
  auto err = mm::SendEmail(to, rows, "Idle consumers", "Alert " + marker_,
                           "Last read,Consumer,Topic,Host,Port,Company,Email,Name,Description,"
                           "Location,Producer",
                           "ConsumerId-1,ConsumerId-2", "consumerautodisable", "",
                           "https://dash.example/?a=1&amp;b=2");
  ASSERT_FALSE(err) << *err;
  auto m = mail_to(addr("a"));
  ASSERT_TRUE(m);
  // The mail found for address a also names b as an envelope recipient, which shows one mail with
  // two recipients and not two mails.
  EXPECT_THAT(m->text, HasSubstr("X-Envelope-To: " + addr("b") + "\r\n"));
  // The list went in with a bare comma; the header has a comma and a space.
  EXPECT_EQ(header(m->text, "To"), addr("a") + ", " + addr("b"));
  EXPECT_EQ(header(m->text, "From"), "tarvo@example.test");
  EXPECT_EQ(header(m->text, "Subject"), "Alert " + marker_);
  EXPECT_THAT(m->text, HasSubstr("X-Auth-User: " + smtp_.user));
  // The dashboard URL was passed in with "&amp;" already in it and is expected unchanged, so it
  // must not be escaped a second time as the cells are.
  const std::string expected_table =
      "<b><font color=red>Idle consumers</font></b><p><table border=1>"
      "<tr><td><b>Last read</b></td><td><b>Consumer</b></td><td><b>Topic</b></td>"
      "<td><b>Host</b></td><td><b>Port</b></td><td><b>Company</b></td><td><b>Email</b></td>"
      "<td><b>Name</b></td><td><b>Description</b></td><td><b>Location</b></td>"
      "<td><b>Producer</b></td></tr>"
      "<tr><td>2026-12-14 10:00:00</td><td>ConsumerId-1</td><td>orders</td><td>broker1</td>"
      "<td>9092</td><td>Acme</td><td>ops@acme</td><td>Ann</td>"
      "<td>late &lt;b&gt;reader&lt;/b&gt;</td><td>DC1</td><td>ProducerId-9</td></tr>"
      "<tr><td>2026-12-14 11:00:00</td><td>ConsumerId-2</td><td>pay &amp; ship</td>"
      "<td>broker2</td><td>9093</td><td>Acme</td><td>ops@acme</td><td>Bob</td><td>idle</td>"
      "<td>DC2</td><td>ProducerId-8</td></tr></table>"
      "<p>If you want to ACTIVATE consumers again -  you can copy/paste this list in QuMO For "
      "Batch Activation:<br>ConsumerId-1,ConsumerId-2"
      "<p>TARVO DASHBOARD URL: https://dash.example/?a=1&amp;b=2"
      "<p>If you are the incorrect recipient of this email - then please notify the sender of "
      "this email.";
  const std::string html = html_of(*m);
  // The literal pins the start of the body. The next check compares the whole of it with
  // constructmsgbody for the same values, so text after the literal is covered too.
  EXPECT_EQ(html.substr(0, expected_table.size()), expected_table);
  EXPECT_EQ(html, mm::constructmsgbody(rows, "Idle consumers", "",
                                       "Last read,Consumer,Topic,Host,Port,Company,Email,Name,"
                                       "Description,Location,Producer",
                                       "consumerautodisable", "ConsumerId-1,ConsumerId-2",
                                       "https://dash.example/?a=1&amp;b=2"));
}

TEST(ConstructMsgBody, AutoDisableTextsByType) {
  // The two autodisable types differ in one word, "consumers" or "topics". Any other type, here
  // "consumer", goes from the table straight to the dashboard line, although an id list is passed
  // in all three cases.
  const struct {
    const char* types;
    const char* expected_after_table;
  } cases[] = {
      {"consumerautodisable",
       "<p>If you want to ACTIVATE consumers again -  you can copy/paste this list in QuMO For "
       "Batch Activation:<br>c1,c2<p>TARVO DASHBOARD URL: "},
      {"producerautodisable",
       "<p>If you want to ACTIVATE topics again -  you can copy/paste this list in QuMO For "
       "Batch Activation:<br>c1,c2<p>TARVO DASHBOARD URL: "},
      {"consumer", "<p>TARVO DASHBOARD URL: "},
  };
  for (const auto& c : cases) {
    const std::string body = mm::constructmsgbody({"x,y"}, "H", "", "A,B", c.types, "c1,c2", "u");
    const std::string table = "<tr><td>x</td><td>y</td></tr></table>";
    const auto at = body.find(table);
    ASSERT_NE(at, std::string::npos) << c.types;
    // The extra character is the URL "u" that follows the text. It shows that nothing stands
    // between the text and the URL, and that the text is not cut short.
    EXPECT_EQ(body.substr(at + table.size(), std::string(c.expected_after_table).size() + 1),
              std::string(c.expected_after_table) + "u")
        << c.types;
  }
}

TEST_F(MailTest, AttachmentTravelsWithTheFixedBody) {
  const auto file = dir_.path() / "alerts.csv";
  const std::string content = "topic,lastread\norders," + marker_ + "\n";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before SendEmail reads it.
  std::ofstream(file) << content;
  // No rows, heading or columns are given; with a file path the body is a fixed text plus the URL.
  auto err = mm::SendEmail(addr("att"), {}, "", "Report " + marker_, "", "", "", file.string(),
                           "https://dash.example/?a=1&amp;b=2");
  ASSERT_FALSE(err) << *err;
  auto m = mail_to(addr("att"));
  ASSERT_TRUE(m);
  EXPECT_EQ(html_of(*m),
            "Auto-Generated Excel by Qumoworks (QuMO).  TARVO DASHBOARD URL: "
            "https://dash.example/?a=1&amp;b=2");
  EXPECT_THAT(m->text, HasSubstr("filename=\"alerts.csv\""));
  // Compared after decoding, so the final line break of the file has to survive the transfer as
  // well.
  EXPECT_EQ(part_body(m->text, "filename=\"alerts.csv\""), content);
}

TEST_F(MailTest, MissingSettingsSendNothing) {
  // The port is present but empty, which counts as not set.
  write_env({{"MAILSERVER", smtp_.host}, {"MAILPORT", ""}, {"FROMADDR", "tarvo@example.test"}});
  tarvo::test::start_log_capture();
  auto err = mm::SendEmail(addr("none"), {"a,b"}, "H", "S", "A,B", "", "", "", "");
  auto err2 = mm::SendEmailSimple(addr("none"), "<b>x</b>", "", "S", "", smtp_.host, "",
                                  "tarvo@example.test", "", "", smtp_.user, smtp_.password);
  const std::string out = tarvo::test::stop_log_capture();
  // No error is returned by either sender, so an empty result does not prove that a mail went out:
  // it also stands for a mail server that is not configured.
  EXPECT_FALSE(err);
  EXPECT_FALSE(err2);
  // The trailing space matters: without it the search would also hit the "SendEmailSimple" line
  // expected next. SendEmail itself logs nothing in this case.
  EXPECT_THAT(out, Not(HasSubstr("SendEmail ")));
  EXPECT_THAT(out, HasSubstr("WARN [SendEmailSimple  Cannot connect to mailserver. Enter value for "
                             "mailserver and mailport and fromaddr in TARVO.ENV]"));
}

// Bad addresses and header injection: refused before connecting, so nothing
// at all is sent; a later good mail goes through.
TEST_F(MailTest, BadAddressesAreRefusedAndHeadersLoseLineBreaks) {
  // The cases cover a line break that would start a new header, angle brackets around or after an
  // address, an empty entry, and a lone line feed.
  const std::string bad[] = {addr("x") + "\r\nBcc: " + addr("evil"), "<" + addr("y") + ">",
                             addr("z") + ">", "", "a@b\nc"};
  for (const auto& to : bad) {
    // The bad entry follows a good one, and the whole mail must be refused, not just that entry.
    // For the empty case the list ends in a comma, as "ok1...,", and that is refused too.
    auto e1 = mm::SendEmail(addr("ok1") + "," + to, {"a"}, "H", "S", "A", "", "", "", "");
    ASSERT_TRUE(e1) << to;
    EXPECT_THAT(*e1, HasSubstr("invalid recipient address"));
    auto e2 = mm::SendEmailSimple(to, "b", "", "S", "", smtp_.host, std::to_string(smtp_.port),
                                  "tarvo@example.test", "", "", smtp_.user, smtp_.password);
    ASSERT_TRUE(e2) << to;
  }
  // A subject, unlike an address, does not stop the mail: its CR and LF are dropped and the rest
  // is kept, so "Hi\r\nBcc: x\r\n" arrives as "HiBcc: x".
  auto err = mm::SendEmailSimple(
      addr("good"), "<p>ok</p>", "", "Hi\r\nBcc: " + addr("evil") + "\r\n", "", smtp_.host,
      std::to_string(smtp_.port), "tarvo@example.test", "", "", smtp_.user, smtp_.password);
  ASSERT_FALSE(err) << *err;
  auto m = mail_to(addr("good"));
  ASSERT_TRUE(m);
  EXPECT_EQ(header(m->text, "Subject"), "HiBcc: " + addr("evil"));
  EXPECT_THAT(m->text, Not(HasSubstr("\r\nBcc:")));
  EXPECT_THAT(m->text, Not(HasSubstr("X-Envelope-To: " + addr("evil"))));
  // The refused sends never reached the receiver.
  auto stray = tarvo::test::wait_for_mail(
      [&](const Mail& x) {
        return x.text.find("X-Envelope-To: " + addr("ok1")) != std::string::npos;
      },
      std::chrono::milliseconds(200));
  // A short wait is enough, since the good mail was sent after the refused ones and has already
  // arrived.
  EXPECT_FALSE(stray);
}

TEST_F(MailTest, SimpleMailKeepsTheBodyAndEncodesAWideSubject) {
  // The 1500 characters without a break are longer than the 998 that SMTP allows in a line, so the
  // body arrives intact only if the transfer encoding wraps it. The accented letters are UTF-8
  // bytes outside ASCII.
  const std::string body = "<p>r\xC3\xA9sum\xC3\xA9 " + marker_ + "</p>" + std::string(1500, 'x');
  auto err = mm::SendEmailSimple(addr("s"), body, "", "Caf\xC3\xA9 " + marker_, "", smtp_.host,
                                 std::to_string(smtp_.port), "TARVO <tarvo@example.test>", "", "",
                                 smtp_.user, smtp_.password);
  ASSERT_FALSE(err) << *err;
  auto m = mail_to(addr("s"));
  ASSERT_TRUE(m);
  EXPECT_EQ(html_of(*m), body);
  // The display name stays in the header, while the envelope sender checked next is the bare
  // address taken from between the brackets.
  EXPECT_EQ(header(m->text, "From"), "TARVO <tarvo@example.test>");
  EXPECT_THAT(m->text, HasSubstr("X-Envelope-From: tarvo@example.test"));
  // The first 10 characters are the opening of a base64 encoded word in UTF-8; the subject holds a
  // non-ASCII letter and may not stand raw in a header.
  EXPECT_EQ(header(m->text, "Subject").substr(0, 10), "=?UTF-8?B?");
}

TEST_F(MailTest, BadSenderAddressesAreRefusedBeforeConnecting) {
  // A bare address and one inside "Name <...>" are checked alike (not empty,
  // no angle brackets or control characters); the refusal quotes the setting
  // with control characters shown as "?".
  const std::pair<std::string, std::string> bad[] = {{"TARVO <>", "TARVO <>"},
                                                     {"TARVO < \t>", "TARVO < ?>"},
                                                     {"<a@b", "<a@b"},
                                                     {"a@b>", "a@b>"},
                                                     {"  ", "  "}};
  for (const auto& [from, shown] : bad) {
    auto err =
        mm::SendEmailSimple(addr("from"), "b", "", "S", "", smtp_.host, std::to_string(smtp_.port),
                            from, "", "", smtp_.user, smtp_.password);
    ASSERT_TRUE(err) << from;
    EXPECT_EQ(*err, "invalid sender address: " + shown) << from;
  }
  // All cases share one recipient, so a single check after the loop covers them.
  EXPECT_FALSE(tarvo::test::wait_for_mail(
      [&](const Mail& x) {
        return x.text.find("X-Envelope-To: " + addr("from")) != std::string::npos;
      },
      std::chrono::milliseconds(200)));
}

TEST_F(MailTest, CertificateFromAnUnknownAuthorityIsRefused) {
  // The same settings as in SetUp but without SMTP_CAFILE, so the authority that signed the
  // receiver's certificate is not known and the send has to fail.
  write_env({{"MAILSERVER", smtp_.host},
             {"MAILPORT", std::to_string(smtp_.port)},
             {"FROMADDR", "tarvo@example.test"}});
  auto err = mm::SendEmail(addr("v"), {"a"}, "H", "S", "A", "", "", "", "");
  ASSERT_TRUE(err);
}

// A scripted SMTP peer on loopback: greets, answers EHLO with the given
// capabilities and then either closes or keeps reading; records every byte.
class FakeSmtp {
 public:
  // Binds to port 0, so the system picks a free port and getsockname reads it back. The socket
  // already listens when the constructor returns, so a client may connect at once, even before the
  // thread reaches accept.
  explicit FakeSmtp(std::string ehlo_reply) : ehlo_(std::move(ehlo_reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 4);
    // Started last because run() uses fd_ and ehlo_. The members declared after thread_ are also
    // built by now, since this is the constructor's body.
    thread_ = std::thread([this] { run(); });
  }
  // Shutting the socket down wakes a thread still blocked in accept, so a test whose client never
  // connected can end. If a connection is open, the join waits until the client closes it or sends
  // QUIT.
  ~FakeSmtp() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  std::string received() {
    // The lock is needed because the peer's thread may still be appending; the caller gets a copy.
    std::lock_guard l(mu_);
    return got_;
  }

 private:
  // Serves one connection and returns. Later connections are still completed by the system while
  // the socket listens, but they get no greeting.
  void run() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    auto say = [&](const std::string& s) { (void)!::write(c, s.data(), s.size()); };
    say("220 fake ESMTP\r\n");
    char buf[4096];
    while (true) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      // Each read is taken as one command, which works because the client waits for a reply before
      // it sends the next.
      std::string in(buf, static_cast<std::size_t>(n));
      {
        std::lock_guard l(mu_);
        got_ += in;
      }
      if (in.rfind("EHLO", 0) == 0) {
        // An empty EHLO reply means that the client gets a greeting and then loses the connection.
        if (ehlo_.empty()) break;  // drop the connection
        say(ehlo_);
      } else if (in.rfind("QUIT", 0) == 0) {
        say("221 bye\r\n");
        break;
      } else {
        // Everything else is accepted, so a client that went on to log in would not be stopped
        // here, and its bytes would show up in received().
        say("250 ok\r\n");
      }
    }
    ::close(c);
  }
  std::string ehlo_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string got_;
};

TEST_F(MailTest, PasswordIsNeverSentWithoutTls) {
  // The peer offers AUTH but not STARTTLS, so sending the password in the clear is the only way to
  // log in.
  FakeSmtp peer("250-fake\r\n250 AUTH PLAIN LOGIN\r\n");
  tarvo::test::start_log_capture();
  auto err =
      mm::SendEmailSimple(addr("p"), "b", "", "S", "", "127.0.0.1", std::to_string(peer.port()),
                          "tarvo@example.test", "", "", "user1", "secret-pass-1");
  const std::string out = tarvo::test::stop_log_capture();
  ASSERT_TRUE(err);
  EXPECT_THAT(*err, HasSubstr("STARTTLS"));
  EXPECT_THAT(out, HasSubstr("WARN [SendEmailSimple Cannot connect to mailserver - "));
  // received() holds what the client sent, not the peer's own offer of AUTH. The absence of the
  // command also rules out a base64 form of the password, which the plain search below would miss.
  EXPECT_THAT(peer.received(), Not(HasSubstr("AUTH")));
  EXPECT_THAT(out + peer.received(), Not(HasSubstr("secret-pass-1")));
}

TEST_F(MailTest, DroppedConnectionIsAnErrorAndTheNextMailStillGoes) {
  {
    FakeSmtp peer("");  // closes right after EHLO
    write_env({{"MAILSERVER", "127.0.0.1"},
               {"MAILPORT", std::to_string(peer.port())},
               {"FROMADDR", "tarvo@example.test"}});
    tarvo::test::start_log_capture();
    auto err = mm::SendEmail(addr("d"), {"a"}, "H", "S", "A", "", "", "", "");
    const std::string out = tarvo::test::stop_log_capture();
    ASSERT_TRUE(err);
    // SendEmail reports a failed connection as ERROR, while SendEmailSimple logs the same text as
    // WARN.
    EXPECT_THAT(out, HasSubstr("ERROR [SendEmail Cannot connect to mailserver - "));
  }
  // Puts the real server back into tarvo.env. The peer is already gone, as its block has ended.
  SetUp();
  auto err = mm::SendEmail(addr("after"), {"a"}, "H", "S", "A", "", "", "", "");
  ASSERT_FALSE(err) << *err;
  EXPECT_TRUE(mail_to(addr("after")));
}

// ---- log mails --------------------------------------------------------------

class LogMailTest : public MailTest {
 protected:
  void SetUp() override {
    // The base goes first: it fills smtp_ and marker_, used below, and resets the settings, which
    // must not happen after the values are stored.
    MailTest::SetUp();
    tarvo::core::set_setting("MAILSERVER", smtp_.host);
    tarvo::core::set_setting("MAILPORT", std::to_string(smtp_.port));
    tarvo::core::set_setting("FROMADDR", "tarvo@example.test");
    tarvo::core::set_setting("COMPANYNAME", "Co" + marker_);
    tarvo::core::set_setting("LOGSENDTOEMAILFOOTER", "<i>footer</i>");
    tarvo::outbound::install_log_mail();
  }
};

// The alert mailers' round: one mail per plain mailbox, the rest skipped with
// a WARN line, the attachment on each mail; the mail server comes from the
// stored settings.
TEST_F(LogMailTest, AlertRoundMailsEachPlainMailboxAndSkipsTheRest) {
  const auto file = dir_.path() / "searchanomaly_1.json";
  std::ofstream(file) << "{\"UID\":\"u1\"}";
  // Splits at commas into five entries: r1, " Ops <r2>", an empty one, r3, and an address with a
  // line break and a Bcc. Two are plain mailboxes, so 2 are sent and 3 skipped.
  const std::string list =
      addr("r1") + ", Ops <" + addr("r2") + ">,," + addr("r3") + ",x@y.test\r\nBcc: " + addr("r4");
  tarvo::test::LogCapture log;
  const auto round = mm::mail_alert_to_each("sendanomalyemail", list, "<html>b</html>",
                                            "Alert " + marker_, file.string());
  EXPECT_EQ(round.sent, 2);
  EXPECT_EQ(round.skipped, 3);
  EXPECT_EQ(round.failed, 0);
  for (const char* who : {"r1", "r3"}) {
    auto m = mail_to(addr(who));
    ASSERT_TRUE(m) << who;
    EXPECT_EQ(header(m->text, "To"), addr(who));
    EXPECT_EQ(header(m->text, "Subject"), "Alert " + marker_);
    EXPECT_EQ(part_body(m->text, "filename=\"searchanomaly_1.json\""), "{\"UID\":\"u1\"}");
  }
  // Checked after r1 and r3 have arrived, so one second is enough. A name with an address in
  // brackets is skipped, not reduced to its address.
  EXPECT_FALSE(mail_to_within(addr("r2"), std::chrono::seconds(1)));
  EXPECT_FALSE(mail_to_within(addr("r4"), std::chrono::seconds(1)));
  EXPECT_TRUE(
      log.contains("WARN [sendanomalyemail Skipping alert address that is not one plain "
                   "mailbox: \" Ops <" +
                   addr("r2") + ">\"]"));
  // The skipped entry's CR and LF are logged as visible "\x0d\x0a", so the entry cannot start a
  // log line of its own.
  EXPECT_TRUE(log.contains("\\x0d\\x0aBcc: "));
}

// A server that drops the connection fails each send of the round alone.
TEST_F(LogMailTest, AlertRoundAgainstADroppingServerCountsFailures) {
  // The peer takes one connection only. A second one is left without a greeting, and that send
  // must count as failed too.
  FakeSmtp peer("");  // closes right after EHLO
  tarvo::core::set_setting("MAILPORT", std::to_string(peer.port()));
  tarvo::core::set_setting("MAILSERVER", "127.0.0.1");
  tarvo::test::LogCapture log;
  const auto round = mm::mail_alert_to_each("sendanomalyemail", addr("d1") + "," + addr("d2"),
                                            "<html>b</html>", "Alert " + marker_, "");
  EXPECT_EQ(round.sent, 0);
  EXPECT_EQ(round.failed, 2);
  EXPECT_TRUE(log.contains("WARN [SendEmailSimple Cannot connect to mailserver - "));
}

// A mail server that takes the connection and never answers holds a round
// for one send's connect bound (the other addresses are passed over), and a
// round's deadline cuts even that send short: a whole round ends by its
// deadline, not after one wait per address.
TEST_F(LogMailTest, AlertRoundAgainstASilentServerEndsByItsDeadline) {
  using namespace std::chrono_literals;
  tarvo::test::SilentPort silent;
  ASSERT_NE(silent.port(), 0u);
  tarvo::core::set_setting("MAILPORT", std::to_string(silent.port()));
  tarvo::core::set_setting("MAILSERVER", "127.0.0.1");
  std::string list;
  // Builds s0 to s24, with a comma before each entry but the first.
  for (int i = 0; i < 25; i++) list += (i ? "," : "") + addr("s" + std::to_string(i));
  struct Case {
    std::chrono::milliseconds round_time;
    std::string why;
    std::chrono::seconds at_most;
  };
  // With the default round time the first send's own limit runs out first; with 3000 ms the
  // round's deadline does. The logged reason tells the two apart, and the last value leaves slack
  // for a slow machine.
  for (const Case& c : {Case{mm::kAlertMailRoundTime, "the mail server does not answer", 20s},
                        Case{3000ms, "the round ran out of its time", 8s}}) {
    tarvo::test::LogCapture log;
    const auto started = std::chrono::steady_clock::now();
    const auto round = mm::mail_alert_to_each("performclustering", list, "<html>b</html>",
                                              "Alert " + marker_, "", c.round_time);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(round.sent, 0) << c.why;
    // The one address that was tried counts as failed and the other 24 as skipped, which makes up
    // the 25 of the list.
    EXPECT_EQ(round.failed, 1) << c.why;
    EXPECT_EQ(round.skipped, 24) << c.why;
    EXPECT_TRUE(
        log.contains("WARN [performclustering 24 alert address(es) not mailed: " + c.why + "]"))
        << c.why;
    EXPECT_LT(took, c.at_most) << c.why;
  }
}

TEST_F(LogMailTest, ErrorLineIsMailedToEachAddressOnItsOwn) {
  const std::string list = addr("a") + "," + addr("b");
  tarvo::core::set_setting("LOGSTREAMTOPIC", "logs-" + marker_);
  tarvo::core::set_setting("LOGSENDTOEMAILS", list);
  tarvo::core::set_setting("LOGSENDTOEMAILSSUBJECT", "TARVO alert");
  // The text holds "<", "&" and quotes to test the escaping. The returned line is the one that was
  // logged, so the expected body can be built from it, time stamp included.
  const std::string line =
      tarvo::core::log_error("probe Cannot reach <broker> & \"x\"", tarvo::core::LogGate::None,
                             tarvo::core::Ship::StreamAndMail);
  const std::string record = tarvo::core::log_stream_record(line);
  // The record is escaped but the footer setting goes in as HTML. Each body names the full address
  // list, although each mail has a single recipient.
  const std::string expected_body = mm::html_escape(record) +
                                    "<br><br><b>THIS EMAIL HAS BEEN SENT TO: " + list +
                                    "</b><br><br><i>footer</i>";
  for (const auto& who : {addr("a"), addr("b")}) {
    auto m = mail_to(who);
    ASSERT_TRUE(m) << who;
    EXPECT_EQ(header(m->text, "To"), who);
    // First and last match being the same place means that there is just one envelope recipient.
    EXPECT_EQ(m->text.find("X-Envelope-To: "), m->text.rfind("X-Envelope-To: ")) << "one recipient";
    EXPECT_EQ(header(m->text, "Subject"), "[ERROR]TARVO alert[Co" + marker_ + "]");
    EXPECT_EQ(html_of(*m), expected_body);
  }
  // The expected body is itself made with html_escape, so the equality above would hold even if
  // that function did nothing. This line makes sure that it escaped the record.
  EXPECT_THAT(expected_body, Not(HasSubstr("<broker>")));
  // Lets background log work finish before the fixture takes down the working directory.
  tarvo::core::wait_log_tasks_for_testing();
}

TEST_F(LogMailTest, SubjectRules) {
  // An empty subject setting gives "[ERROR]" even for an INFO line. Otherwise the text decides:
  // ERROR anywhere wins over WARN, so the WARN line that mentions an ERROR gets "[ERROR]Sub", and
  // a line with neither gets no tag.
  const struct {
    const char* subject_setting;
    const char* line;
    const char* expected_prefix;  // before "[company]"
  } cases[] = {
      {"", "[Mon, 14 Dec 2026 10:00:00.0000 UTC] INFO [x started]", "[ERROR]"},
      {"Sub", "[Mon, 14 Dec 2026 10:00:00.0000 UTC] ERROR [x failed]", "[ERROR]Sub"},
      {"Sub", "[Mon, 14 Dec 2026 10:00:00.0000 UTC] WARN [x slow]", "[WARN]Sub"},
      {"Sub", "[Mon, 14 Dec 2026 10:00:00.0000 UTC] INFO [x fine]", "Sub"},
      {"Sub", "[Mon, 14 Dec 2026 10:00:00.0000 UTC] WARN [x saw an ERROR inside]", "[ERROR]Sub"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // A mailbox for each case, so that a mail from an earlier case cannot be taken for this one.
    const std::string to = addr("subj" + std::to_string(i++));
    tarvo::core::set_setting("LOGSENDTOEMAILS", to);
    tarvo::core::set_setting("LOGSENDTOEMAILSSUBJECT", c.subject_setting);
    mm::sendlogemail(tarvo::core::log_stream_record(c.line));
    auto m = mail_to(to);
    ASSERT_TRUE(m) << c.line;
    EXPECT_EQ(header(m->text, "Subject"), std::string(c.expected_prefix) + "[Co" + marker_ + "]")
        << c.line;
  }
}

TEST_F(LogMailTest, OneBadAddressDoesNotStopTheOthers) {
  // The bad address stands in the middle: the third mail arrives only if the loop goes on after
  // the refusal.
  const std::string list = addr("first") + ",bad<addr>@x," + addr("third");
  tarvo::core::set_setting("LOGSENDTOEMAILS", list);
  tarvo::test::start_log_capture();
  mm::sendlogemail(tarvo::core::log_stream_record("[t] ERROR [x]"));
  // The capture ends right after the call, so the WARN line must have been written before
  // sendlogemail returned.
  const std::string out = tarvo::test::stop_log_capture();
  EXPECT_THAT(out,
              HasSubstr("WARN [SendEmailSimple Cannot connect to mailserver - invalid recipient"));
  EXPECT_TRUE(mail_to(addr("first")));
  EXPECT_TRUE(mail_to(addr("third")));
}

TEST_F(LogMailTest, GlobalErrorIsMailedByTheTimerWithoutALogStream) {
  // With no stream topic set, the mail has to come from the timer that watches the stored global
  // error.
  tarvo::core::set_setting("LOGSTREAMTOPIC", "");
  tarvo::core::set_setting("LOGSENDTOEMAILS", addr("flow"));
  tarvo::core::set_setting("LOGSENDTOEMAILSSUBJECT", "Flow");
  const std::string rec = tarvo::core::log_stream_record(
      "[Mon, 14 Dec 2026 10:00:00.0000 UTC] WARN [parsesubtopics No Record(s) found]");
  tarvo::core::set_GLOBALERROR(rec);
  {
    // Leaving the block asks the jthread to stop and joins it, so checkglobalerror has to react to
    // the stop token or the test would hang here.
    std::jthread timer([](std::stop_token st) { tarvo::core::checkglobalerror(st, 720); });
    auto m = mail_to(addr("flow"));
    ASSERT_TRUE(m);
    EXPECT_EQ(header(m->text, "Subject"), "[WARN]Flow[Co" + marker_ + "]");
    EXPECT_THAT(html_of(*m), HasSubstr(mm::html_escape(rec)));
  }
  // The global error is shared state; it is cleared after the timer has ended so that later tests
  // do not find it.
  tarvo::core::set_GLOBALERROR("");
  tarvo::core::wait_log_tasks_for_testing();
}

TEST(HtmlText, EscapeAndUnescape) {
  // Only "<", ">" and "&" are replaced. Quotes stay as they are, so the result suits text between
  // tags rather than attribute values.
  EXPECT_EQ(mm::html_escape("a<b>&\"c'"), "a&lt;b&gt;&amp;\"c'");
  // Numeric references work in hex and decimal: "&#x41;&#66;" is 65 and 66, "AB", and "&#233;"
  // becomes two UTF-8 bytes. An unknown name, a lone "&" and a reference without valid digits are
  // copied unchanged.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"a&amp;b", "a&b"},     {"&lt;&gt;&quot;&#39;", "<>\"'"}, {"&#x41;&#66;", "AB"},
               {"&#233;", "\xC3\xA9"}, {"&unknown; &", "&unknown; &"},   {"&#xZZ;", "&#xZZ;"}};
  for (const auto& c : cases) EXPECT_EQ(mm::html_unescape(c.in), c.out) << c.in;
}

}  // namespace
