/*
 * Builds and sends mail over SMTP with libcurl and opens ServiceNow tickets over HTTP. SendEmail
 * and SendEmailSimple check the addresses, fill a Message and pass it with a MailConnection to
 * smtp_send, which returns no value on success and an error text otherwise. sendlogemail feeds log
 * records into SendEmailSimple, while Servicenowpost logs in and posts a form on one handle.
 * Credentials, form fields and timeouts are process-wide values, each behind its own mutex and
 * copied out, so these mutexes are not held during network traffic.
 */
#include "outbound/mainemail/mainemail.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <climits>

#include <strings.h>
#include <algorithm>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <expected>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "common/number_text.hpp"
#include "common/split.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"
#include "json/json.hpp"

#include "core/logline.hpp"
#include "core/settings.hpp"
#include "outbound/outbound_http.hpp"

namespace tarvo::outbound {

namespace {

// Guards g_creds. Readers get a copy of the whole struct, so a user name is never paired with the
// password of another update.
std::mutex g_creds_mu;
SenderCredentials g_creds;

// Guards g_form_fields, the form map text seen by the latest Servicenowpost that got past its
// login.
std::mutex g_form_mu;
std::string g_form_fields;

std::mutex g_timeouts_mu;
// set_servicenow_timeouts replaces the two times; the third value, 4 MiB, stays as it is here.
HttpLimits g_servicenow_limits{std::chrono::seconds(10), std::chrono::seconds(60), 4u << 20};

// Header values never carry a line break: it would start a header of its own.
std::string header_value(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

// A mail address as it goes into the envelope and the To header. Refused:
// empty, or holding CR, LF, another control character or an angle bracket.
std::optional<std::string> check_address(const std::string& raw) {
  const std::string a(common::trim_blanks_and_tabs(raw));
  if (a.empty()) return std::nullopt;
  for (unsigned char c : a)
    if (c < 0x20 || c == 0x7f || c == '<' || c == '>') return std::nullopt;
  return a;
}

// Makes rejected or caller-supplied text fit for one log line: a line feed becomes the two
// characters \n, so it cannot start a line of its own.
std::string printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else if (c < 0x20 || c == 0x7f)
      out += '?';
    else
      out += static_cast<char>(c);
  }
  return out;
}

// Subject with bytes outside ASCII goes out as RFC 2047 encoded words, cut at
// character boundaries so each word decodes on its own.
std::string encode_subject(const std::string& subject) {
  const bool ascii = std::all_of(subject.begin(), subject.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return subject;
  std::string out;
  std::size_t i = 0;
  while (i < subject.size()) {
    // An encoded word may have 75 characters at most. 42 bytes give 56 base64 characters, plus 12
    // for the frame, 68 in all. Moving the cut past a split UTF-8 character adds at most 3 bytes:
    // 45 bytes give 60 + 12 = 72.
    std::size_t end = std::min(subject.size(), i + 42);
    while (end < subject.size() && (static_cast<unsigned char>(subject[end]) & 0xC0) == 0x80) end++;
    const std::string chunk = subject.substr(i, end - i);
    // The extra byte is for the NUL that EVP_EncodeBlock writes after the text. Its return value
    // leaves the NUL out, so the resize drops it again.
    std::string b64(4 * ((chunk.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                  reinterpret_cast<const unsigned char*>(chunk.data()),
                                  static_cast<int>(chunk.size()));
    b64.resize(static_cast<std::size_t>(n));
    // Decoders discard blanks between neighbouring encoded words, so this space does not show up
    // in the subject.
    if (!out.empty()) out += ' ';
    out += "=?UTF-8?B?" + b64 + "?=";
    i = end;
  }
  return out;
}

std::string rfc5322_date() {
  return common::local_time_text(std::time(nullptr), "%a, %d %b %Y %H:%M:%S %z");
}

// Where and as whom to send. An empty user means no login; an empty deadline leaves only the fixed
// time bounds below.
struct MailConnection {
  std::string server;
  int port = 0;
  std::string user;
  std::string password;
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// A send's own bounds: 10 s to connect (the server's greeting included) and
// 300 s in all.
constexpr long kMailConnectMs = 10'000;
// Both bounds are upper limits: smtp_send shortens them to the time left when the connection has a
// deadline.
constexpr long kMailTotalMs = 300'000;

// The sender is kept twice because the From header may carry a display name while the SMTP
// envelope takes only the address.
struct Message {
  std::string from;             // header form
  std::string envelope_from;    // bare address
  std::vector<std::string> to;  // bare addresses, checked
  std::string subject;
  std::string html;
  std::string attachfile;  // empty: none
};

// Sends one message; the error text on failure. The SMTP server discards a
// message unless the whole of it was accepted, so a failure sends nothing.
MailError smtp_send(const MailConnection& conn, const Message& msg) {
  // This also catches the 0 that port_number returns for text that is no number, and values such
  // as 70000 that fit an int but are no port.
  if (conn.port <= 0 || conn.port > 65535)
    return "mail port is not a port number: " + std::to_string(conn.port);
  // Checked before any connection is made, so a missing file costs no contact with the server.
  if (!msg.attachfile.empty()) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(msg.attachfile, ec))
      return "cannot read attachment " + msg.attachfile;
  }
  long connect_ms = kMailConnectMs;
  long total_ms = kMailTotalMs;
  if (conn.deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          *conn.deadline - std::chrono::steady_clock::now())
                          .count();
    // Must come before the limits are set, because libcurl reads a timeout of 0 as its default or
    // as no limit, not as no time.
    if (left <= 0) return std::string("no time left for this send");
    connect_ms = std::min<long>(connect_ms, static_cast<long>(left));
    total_ms = std::min<long>(total_ms, static_cast<long>(left));
  }
  CurlHandle h = make_curl();
  if (!h) return std::string("cannot start the mail client");
  CURL* c = h.get();
  // On port 465 TLS starts with the connection itself; on other ports the session starts plain and
  // may be upgraded with STARTTLS.
  const bool implicit_tls = conn.port == 465;
  const std::string url = std::string(implicit_tls ? "smtps://" : "smtp://") + conn.server + ":" +
                          std::to_string(conn.port);
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for its timeouts, which is needed in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Other protocols are switched off, so the configured server text cannot lead the handle to a
  // different kind of transfer.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  // Mail goes to the named server directly, never through ALL_PROXY.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, total_ms);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 demands that the certificate matches the server name. A server with a private
  // certificate authority needs SMTP_CAFILE.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  const std::string ca = core::DotEnvVariable("SMTP_CAFILE");
  if (!ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  if (!conn.user.empty()) {
    // The password never travels in the clear: without port 465 the server
    // must take STARTTLS, else the send fails before authenticating.
    if (!implicit_tls) curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    curl_easy_setopt(c, CURLOPT_USERNAME, conn.user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, conn.password.c_str());
    curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=CRAM-MD5;AUTH=PLAIN;AUTH=LOGIN");
  } else if (!implicit_tls) {
    // With no login there is no password to protect, so TLS is used if offered and the mail goes
    // in plain text otherwise.
    curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
  }
  const std::string mail_from = "<" + msg.envelope_from + ">";
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, mail_from.c_str());
  // libcurl does not copy lists given to setopt, so rcpt and headers must live until
  // curl_easy_perform has returned. The strings are copied by curl_slist_append, so temporaries
  // are fine.
  curl_slist* rcpt = nullptr;
  for (const auto& a : msg.to) rcpt = curl_slist_append(rcpt, ("<" + a + ">").c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt);

  std::string to_header;
  for (const auto& a : msg.to) to_header += (to_header.empty() ? "" : ", ") + a;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, ("Date: " + rfc5322_date()).c_str());
  headers = curl_slist_append(headers, ("From: " + header_value(msg.from)).c_str());
  headers = curl_slist_append(headers, ("To: " + header_value(to_header)).c_str());
  // Line breaks are removed before encoding, so both the plain and the encoded form of the subject
  // stay in one header.
  headers =
      curl_slist_append(headers, ("Subject: " + encode_subject(header_value(msg.subject))).c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);

  curl_mime* mime = curl_mime_init(c);
  curl_mimepart* part = curl_mime_addpart(mime);
  // Given with its size, so the body is not cut at a NUL byte. Quoted-printable then keeps the
  // lines short and in ASCII, whatever the HTML contains.
  curl_mime_data(part, msg.html.data(), msg.html.size());
  curl_mime_type(part, "text/html; charset=utf-8");
  curl_mime_encoder(part, "quoted-printable");
  CURLcode rc = CURLE_OK;
  if (!msg.attachfile.empty()) {
    curl_mimepart* att = curl_mime_addpart(mime);
    // The content is read while the mail is being sent, so the file has to stay in place until
    // curl_easy_perform returns. An unreadable file is reported here, and the transfer is then
    // left out.
    rc = curl_mime_filedata(att, msg.attachfile.c_str());
    if (rc == CURLE_OK) {
      curl_mime_filename(att, std::filesystem::path(msg.attachfile).filename().string().c_str());
      curl_mime_type(att, "application/octet-stream");
      curl_mime_encoder(att, "base64");
    }
  }
  // A mail a caller waits for is given up when that caller has gone; mails of
  // background rounds and log lines have no caller to lose.
  std::function<bool()> gone;
  give_up_when_caller_gone(c, gone);
  if (rc == CURLE_OK) {
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime);
    rc = curl_easy_perform(c);
  }
  // Freed on success and failure alike, and only after the transfer, as the handle refers to all
  // three until then.
  curl_mime_free(mime);
  curl_slist_free_all(headers);
  curl_slist_free_all(rcpt);
  if (rc == CURLE_OK) return std::nullopt;
  if (rc == CURLE_ABORTED_BY_CALLBACK) return std::string(kCallerGone);
  // errbuf holds the more exact text but may stay empty; the general text for the code is used
  // then.
  std::string err = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  if (rc == CURLE_USE_SSL_FAILED)
    err += " (the server does not offer STARTTLS; the password is only sent over TLS)";
  return err;
}

// A message from the sender FROMADDR names, "Name <addr>" or a bare address
// (the envelope takes the address); the failure text when it names none.
std::expected<Message, std::string> message_from(const std::string& fromaddr) {
  Message msg;
  msg.from = header_value(common::trim_blanks_and_tabs(fromaddr));
  const auto lt = msg.from.rfind('<');
  const bool named = lt != std::string::npos && !msg.from.empty() && msg.from.back() == '>';
  auto addr = check_address(named ? msg.from.substr(lt + 1, msg.from.size() - lt - 2) : msg.from);
  if (!addr) return std::unexpected("invalid sender address: " + printable(fromaddr));
  // A bare sender takes the checked, trimmed address for the header as well.
  if (!named) msg.from = *addr;
  msg.envelope_from = *addr;
  return msg;
}

// Returns 0 for text that is no whole number or does not fit an int. The port range itself is
// tested in smtp_send, so a bad setting ends in an ordinary send error.
int port_number(const std::string& text) {
  const auto v = common::parse_whole(common::trim_blanks_and_tabs(text));
  return v && *v >= INT_MIN && *v <= INT_MAX ? static_cast<int>(*v) : 0;
}

// The column (from 1) of an alert row that a ticket field mapped to `name`
// takes; 0 when the name maps to no column for this kind of alert. Consumer
// rows carry the consumer id in column 2 and the producer id in column 11;
// producer rows carry the producer id in column 2.
std::size_t row_column(std::string_view name, bool consumer) {
  // The read and write times share column 1, but each belongs to one kind of alert. For the other
  // kind the result is 0, and Servicenowpost leaves the field out of the ticket.
  if (name == "LastReadofTopic") return consumer ? 1 : 0;
  if (name == "LastWritetoTopic") return consumer ? 0 : 1;
  if (name == "Consumerid") return consumer ? 2 : 0;
  if (name == "Producerid") return consumer ? 11 : 2;
  static constexpr std::pair<std::string_view, std::size_t> kShared[] = {
      {"Topic", 3},        {"Brokerhost", 4},  {"Brokerport", 5},  {"Companyname", 6},
      {"Contactemail", 7}, {"Contactname", 8}, {"Description", 9}, {"Location", 10}};
  for (const auto& [shared, column] : kShared)
    if (name == shared) return column;
  return 0;
}

}  // namespace

// The copy is made by the caller and only moved in under the lock. Sends already under way keep
// the credentials they copied.
void set_sender_credentials(SenderCredentials creds) {
  std::lock_guard lock(g_creds_mu);
  g_creds = std::move(creds);
}

// Returned by value so that callers can use the credentials for a whole send without holding
// g_creds_mu.
SenderCredentials sender_credentials() {
  std::lock_guard lock(g_creds_mu);
  return g_creds;
}

std::string service_form_fields() {
  std::lock_guard lock(g_form_mu);
  return g_form_fields;
}

void set_servicenow_timeouts(std::chrono::milliseconds connect, std::chrono::milliseconds total) {
  std::lock_guard lock(g_timeouts_mu);
  g_servicenow_limits.connect_timeout = connect;
  g_servicenow_limits.total_timeout = total;
}

// Covers text between tags. Quotes are left alone, so the result is not meant for use inside an
// attribute value.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Works in one pass over the text and never reads its own output: "&amp;lt;" gives "&lt;", not
// "<". A reference it does not know, or one without its semicolon, is copied unchanged.
std::string html_unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  auto put_utf8 = [&](unsigned long cp) {
    // Zero, surrogates and values above 0x10FFFF are not valid characters and become U+FFFD. As an
    // example of the encoding, 0xE9 gives the two bytes 0xC3 0xA9.
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  };
  static const std::pair<std::string_view, char> kNamed[] = {
      {"amp;", '&'}, {"lt;", '<'}, {"gt;", '>'}, {"quot;", '"'}, {"apos;", '\''}};
  while (i < text.size()) {
    if (text[i] != '&') {
      out += text[i++];
      continue;
    }
    const std::string_view rest = text.substr(i + 1);
    bool done = false;
    for (const auto& [name, ch] : kNamed) {
      if (rest.starts_with(name)) {
        out += ch;
        i += 1 + name.size();
        done = true;
        break;
      }
    }
    if (done) continue;
    if (rest.starts_with("#")) {
      const bool hex = rest.size() > 1 && (rest[1] == 'x' || rest[1] == 'X');
      std::size_t j = hex ? 2 : 1;
      const std::size_t digits_start = j;
      // At most 8 digits are read, so even FFFFFFFF fits an unsigned long and std::stoul cannot
      // throw.
      while (j < rest.size() && j - digits_start < 8 &&
             (hex ? std::isxdigit(static_cast<unsigned char>(rest[j]))
                  : std::isdigit(static_cast<unsigned char>(rest[j]))))
        j++;
      if (j > digits_start && j < rest.size() && rest[j] == ';') {
        unsigned long cp = std::stoul(std::string(rest.substr(digits_start, j - digits_start)),
                                      nullptr, hex ? 16 : 10);
        put_utf8(cp);
        // Skips the "&", the j characters up to the semicolon and the semicolon: for "&#65;" j is
        // 3 and i moves on by 5.
        i += 1 + j + 1;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

std::string constructmsgbody(const AlertMail& mail) {
  // The names bind by position, so a new order of the members in AlertMail would change their
  // meaning here, mostly without a compile error.
  const auto& [sendto, rows, header, subject, columns, cats, types, attachfile, dashurl] = mail;
  std::string b = "<b><font color=red>" + html_escape(header) + "</font></b><p><table border=1>";
  b += "<tr>";
  for (const auto& title : common::split(columns, ','))
    b += "<td><b>" + html_escape(title) + "</b></td>";
  b += "</tr>";
  for (const auto& row : rows) {
    b += "<tr>";
    // Cells are cut at commas, so a comma inside a value starts another cell and shifts the rest
    // of the row against the titles.
    for (const auto& col : common::split(row, ',')) b += "<td>" + html_escape(col) + "</td>";
    b += "</tr>";
  }
  b += "</table>";
  if (types == "consumerautodisable") {
    b += "<p>If you want to ACTIVATE consumers again -  you can copy/paste this list in QuMO For "
         "Batch Activation:<br>" +
         html_escape(cats);
  } else if (types == "producerautodisable") {
    b += "<p>If you want to ACTIVATE topics again -  you can copy/paste this list in QuMO For "
         "Batch Activation:<br>" +
         html_escape(cats);
  }
  // Unescaping first avoids double escaping when the URL arrives already escaped: "a&amp;b" and
  // "a&b" both end up as "a&amp;b" in the HTML.
  b += "<p>TARVO DASHBOARD URL: " + html_escape(html_unescape(dashurl));
  b += "<p>If you are the incorrect recipient of this email - then please notify the sender of "
       "this email.";
  b += "<p><small>Sent by TARVO, the streaming service of the QuMO console by Qumoworks.</small>";
  return b;
}

// Sends one message to the whole comma-separated list, so the recipients see each other in the To
// header. Compare mail_alert_to_each, which sends one mail per address.
MailError SendEmail(const AlertMail& mail) {
  const std::string& sendto = mail.sendto;
  const std::string mailserver = core::DotEnvVariable("MAILSERVER");
  const std::string mailport = core::DotEnvVariable("MAILPORT");
  const std::string fromaddr = core::DotEnvVariable("FROMADDR");
  (void)core::DotEnvVariable("SMTP_SSLTLS");
  (void)core::DotEnvVariable("COMPANYNAME");
  // Without a configured mail server this returns without an error and without a log line, so no
  // value does not prove that a mail went out.
  if (mailserver.empty() || mailport.empty() || fromaddr.empty()) return std::nullopt;

  auto fail = [&](const std::string& err) -> MailError {
    core::log_error("SendEmail Cannot connect to mailserver - " + err);
    return err;
  };
  auto msg = message_from(fromaddr);
  if (!msg) return fail(msg.error());
  for (const auto& raw : common::split(sendto, ',')) {
    auto a = check_address(raw);
    // One bad address stops the mail for all recipients, before any connection is made.
    if (!a) return fail("invalid recipient address: " + printable(raw));
    msg->to.push_back(*a);
  }
  msg->subject = mail.subject;
  // With an attachment the body is a short note; the table of rows is built only when there is
  // none.
  if (!mail.attachfile.empty()) {
    msg->attachfile = mail.attachfile;
    msg->html = "Auto-Generated Excel by Qumoworks (QuMO).  TARVO DASHBOARD URL: " +
                html_escape(html_unescape(mail.dashurl));
  } else {
    msg->html = constructmsgbody(mail);
  }
  const SenderCredentials creds = sender_credentials();
  // No deadline is given, so a send from here may take up to the full 300 s of kMailTotalMs.
  MailConnection conn{mailserver, port_number(mailport), creds.SMTP_USERNAME, creds.SMTP_PASSWORD};
  if (auto err = smtp_send(conn, *msg)) return fail(*err);
  core::log_info("SendEmail Email successfully sent to: " + printable(sendto), core::LogGate::None);
  return std::nullopt;
}

MailError SendEmailSimple(const SimpleMail& mail) {
  const auto& [sendto, body, header, subject, attachfile, mailserver, mailport, fromaddr, ssltls,
               companyname, smtpuser, smtppassword, deadline] = mail;
  core::log_info("SendEmailSimple", core::LogGate::None);
  // Missing settings give a WARN line but no error value, so callers that look only at the result
  // do not see a failure.
  if (mailserver.empty() || mailport.empty() || fromaddr.empty()) {
    core::log_warn(
        "SendEmailSimple  Cannot connect to mailserver. Enter value for mailserver and mailport "
        "and fromaddr in TARVO.ENV");
    return std::nullopt;
  }
  auto fail = [&](const std::string& err) -> MailError {
    core::log_warn("SendEmailSimple Cannot connect to mailserver - " + err);
    return err;
  };
  // The sender is checked before the recipient, so if both are wrong the error names the sender.
  auto msg = message_from(fromaddr);
  if (!msg) return fail(msg.error());
  // One recipient: a comma inside stays part of it, and the server refuses it.
  auto to = check_address(sendto);
  if (!to) return fail("invalid recipient address: " + printable(sendto));
  msg->to.push_back(*to);
  msg->subject = subject;
  msg->html = body;
  msg->attachfile = attachfile;
  // Only the deadline ties the send to its caller's time: mail_alert_to_each passes the end of its
  // round, other callers may leave it empty.
  MailConnection conn{mailserver, port_number(mailport), smtpuser, smtppassword, deadline};
  if (auto err = smtp_send(conn, *msg)) return fail(*err);
  return std::nullopt;
}

std::string constructmsgbody(const std::vector<std::string>& rows, const std::string& header,
                             const std::string& subject, const std::string& columns,
                             const std::string& types, const std::string& cats,
                             const std::string& dashurl) {
  // Only the members the body needs are named; the recipient and the attachment keep their
  // defaults.
  return constructmsgbody(AlertMail{.rows = rows,
                                    .header = header,
                                    .subject = subject,
                                    .columns = columns,
                                    .cats = cats,
                                    .types = types,
                                    .dashurl = dashurl});
}

MailError SendEmail(const std::string& sendto, const std::vector<std::string>& rows,
                    const std::string& header, const std::string& subject,
                    const std::string& columns, const std::string& cats, const std::string& types,
                    const std::string& attachfile, const std::string& dashurl) {
  // The values are matched to AlertMail by position. Several are plain strings, so two of them
  // swapped would still compile.
  return SendEmail(
      AlertMail{sendto, rows, header, subject, columns, cats, types, attachfile, dashurl});
}

MailError SendEmailSimple(const std::string& sendto, const std::string& body,
                          const std::string& header, const std::string& subject,
                          const std::string& attachfile, const std::string& mailserver,
                          const std::string& mailport, const std::string& fromaddr,
                          const std::string& ssltls, const std::string& companyname,
                          const std::string& smtpuser, const std::string& smtppassword) {
  // Also matched by position, and the deadline is left out, so mails sent through this form have
  // only the fixed time bounds.
  return SendEmailSimple(SimpleMail{sendto, body, header, subject, attachfile, mailserver, mailport,
                                    fromaddr, ssltls, companyname, smtpuser, smtppassword});
}

// ---- ServiceNow -------------------------------------------------------------

ServiceNowOutcome Servicenowpost(const std::string& url, const std::string& row,
                                 const std::string& types, const std::string& /*dashurl*/) {
  // Copied under the lock so that both requests of this ticket run with the same limits, even if
  // set_servicenow_timeouts is called meanwhile.
  HttpLimits limits;
  {
    std::lock_guard lock(g_timeouts_mu);
    limits = g_servicenow_limits;
  }
  if (url.size() >= 7 && strncasecmp(url.c_str(), "http://", 7) == 0)
    core::log_warn(
        "servicenowpost The ServiceNow URL uses plain http: the login and the ticket "
        "travel unencrypted");
  const std::string ca = core::DotEnvVariable("SERVICE_CAFILE");
  CurlHandle h = make_curl();
  if (!h) {
    core::log_error("servicenowpost Cannot authenticate login");
    return {false, "Cannot authenticate login"};
  }
  // 1. Log in; the session cookies stay in the handle for the ticket.
  const SenderCredentials creds = sender_credentials();
  HttpRequest login{
      url,
      true,
      form_encode({{"password", creds.SERVICE_PASSWORD}, {"username", creds.SERVICE_USERNAME}}),
      "application/x-www-form-urlencoded",
      ca,
      true};
  // Only a request that failed as a whole ends the login step. An answer whose body could not be
  // read is let through, as the body is not used.
  HttpResult lr = http_perform(h.get(), login, limits);
  if (lr.kind == HttpResult::Kind::request_failed) {
    core::log_error("servicenowpost Cannot authenticate login");
    return {false, "Cannot authenticate login"};
  }
  // 2. The form map.
  const std::string fields = core::DotEnvVariable("SERVICE_FORM_FIELDS");
  {
    // The text is stored before it is parsed, so service_form_fields also returns a map that turns
    // out to be invalid.
    std::lock_guard lock(g_form_mu);
    g_form_fields = fields;
  }
  const std::string assignee = core::DotEnvVariable("SERVICE_ASSIGNEE");
  std::map<std::string, std::string> form;
  std::string perr;
  json::Value mapping;
  if (auto parsed = json::parse(fields))
    mapping = std::move(*parsed);
  else
    perr = parsed.error().message;
  if (perr.empty() && !mapping.is_object()) perr = "SERVICE_FORM_FIELDS is not a JSON object";
  // A map that is no valid JSON object ends the call after the login but before a ticket is
  // posted.
  if (!perr.empty()) {
    core::log_error("servicenowpost - " + perr);
    return {false, perr};
  }
  const std::vector<std::string> cols = common::split(row, ',');
  // A row shorter than a mapped column gives that field an empty value.
  auto col = [&](std::size_t n) { return n <= cols.size() ? cols[n - 1] : std::string(); };
  const bool consumer = types == "consumer";
  for (const auto& [field, value] : mapping.items()) {
    // Entries whose value is no string, and names that fit no case below, are left out of the form
    // rather than sent empty.
    if (!value.is_string()) continue;
    const std::string name = value.get<std::string>();
    if (name == "Assignedto")
      form[field] = assignee;
    else if (name == "Priority")
      form[field] = "Low";
    else if (const std::size_t n = row_column(name, consumer); n != 0)
      form[field] = col(n);
  }
  std::string ctype = core::DotEnvVariable("SERVICE_CONTENTTYPE");
  if (ctype.empty()) ctype = "application/json";
  // Goes to the same URL as the login and through the same handle, which is what carries the
  // session over.
  HttpRequest ticket{url, true, form_encode(form), ctype, ca, true};
  HttpResult tr = http_perform(h.get(), ticket, limits);
  if (tr.kind == HttpResult::Kind::request_failed) {
    core::log_error("servicenowpost Cannot post form");
    return {false, "Cannot post form"};
  }
  // The request went out in this case, so a ticket may exist although the outcome reports an
  // error. A caller that repeats the post could create a second one.
  if (tr.kind == HttpResult::Kind::body_unreadable) {
    core::log_error("servicenowpost Cannot read website response - " + tr.error);
    return {false, tr.error};
  }
  core::log_info("servicenowpost Success posting form server response - " + tr.body,
                 core::LogGate::None);
  return {true, tr.body};
}

// ---- log mails ------------------------------------------------------------

void sendlogemail(const std::string& record) {
  // The list and the mail settings are looked up for each record, not once when the mailer is
  // installed.
  const std::string emails = core::setting("LOGSENDTOEMAILS");
  const std::string company = core::setting("COMPANYNAME");
  // The record carries caller text; it is shown, never interpreted, in the mail.
  const std::string body = core::log_mail_body(html_escape(record), html_escape(emails),
                                               core::setting("LOGSENDTOEMAILFOOTER"));
  // The subject is built from the raw record, as it is no HTML; smtp_send strips line breaks from
  // it and encodes it where needed.
  const std::string subject =
      core::log_mail_subject(record, core::setting("LOGSENDTOEMAILSSUBJECT"), company);
  const SenderCredentials creds = sender_credentials();
  for (const auto& address : common::split(emails, ',')) {
    // One mail per address; a failure is reported by the sender and the next
    // address is tried.
    (void)SendEmailSimple(std::string(common::trim_blanks_and_tabs(address)), body, "", subject, "",
                          core::setting("MAILSERVER"), core::setting("MAILPORT"),
                          core::setting("FROMADDR"), core::setting("SMTP_SSLTLS"), company,
                          creds.SMTP_USERNAME, creds.SMTP_PASSWORD);
  }
}

// Has to be called before log records can reach sendlogemail through the logger. Each mail is sent
// within the callback, so the callback lasts as long as the sends do.
void install_log_mail() {
  core::install_log_mailer([](const std::string& r) { sendlogemail(r); });
}

}  // namespace tarvo::outbound
