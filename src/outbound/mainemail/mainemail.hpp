// Mail and ServiceNow senders.
//
// SendEmail mails an HTML table of alert rows (or an attached file) and reads
// the mail server settings itself on every call; SendEmailSimple mails a ready
// HTML body with every setting handed in; Servicenowpost logs in to a
// ServiceNow instance and posts one alert row as a form.
//
// Safety rules kept by every sender:
//  - with an SMTP user set, the password only travels over TLS (port 465, or
//    STARTTLS, which is then required); certificates are always verified,
//    against SMTP_CAFILE / SERVICE_CAFILE when set, else the system's roots;
//  - texts inserted into HTML bodies are HTML-escaped (the footer setting is
//    the operator's own HTML and stays as it is);
//  - an address holding CR, LF, "<" or ">" is refused before anything is
//    sent, and header values lose CR and LF;
//  - every connection has a connect and a total time-out.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::outbound {

// No value: success. A value: the error text.
using MailError = std::optional<std::string>;

// The senders' own copies of the protected mail and ServiceNow credentials,
// set by start-up once the secrets are read; each read takes a whole copy.
struct SenderCredentials {
  std::string SMTP_USERNAME;
  std::string SMTP_PASSWORD;
  std::string SERVICE_USERNAME;
  std::string SERVICE_PASSWORD;
};
void set_sender_credentials(SenderCredentials creds);
SenderCredentials sender_credentials();

// The ServiceNow form map as last read by Servicenowpost.
std::string service_form_fields();

// An alert mail: an HTML table of rows (columns and each row split at commas)
// under a header, or, with attachfile set, the file and a short note instead.
// cats is the list offered for re-activation when types names an automatic
// disabling ("consumerautodisable", "producerautodisable").
struct AlertMail {
  std::string sendto;  // addresses joined by commas
  std::vector<std::string> rows;
  std::string header;
  std::string subject;
  std::string columns;
  std::string cats;
  std::string types;
  std::string attachfile;
  std::string dashurl;
};
// Reads the mail server settings and sends.
MailError SendEmail(const AlertMail& mail);
// The table body of the mail (sendto and attachfile are not used).
std::string constructmsgbody(const AlertMail& mail);

// A ready HTML body with every server setting handed in; one recipient.
struct SimpleMail {
  std::string sendto;
  std::string body;
  std::string header;  // not used
  std::string subject;
  std::string attachfile;
  std::string mailserver;
  std::string mailport;
  std::string fromaddr;
  std::string ssltls;       // not used: the port and the server's offer decide
  std::string companyname;  // not used
  std::string smtpuser;
  std::string smtppassword;
  // When set, the send ends by then at the latest (its connect and total
  // bounds are cut to the time left; none left: it fails without connecting).
  std::optional<std::chrono::steady_clock::time_point> deadline;
};
MailError SendEmailSimple(const SimpleMail& mail);

// The same with the arguments in a row.
MailError SendEmail(const std::string& sendto, const std::vector<std::string>& rows,
                    const std::string& header, const std::string& subject,
                    const std::string& columns, const std::string& cats, const std::string& types,
                    const std::string& attachfile, const std::string& dashurl);

MailError SendEmailSimple(const std::string& sendto, const std::string& body,
                          const std::string& header, const std::string& subject,
                          const std::string& attachfile, const std::string& mailserver,
                          const std::string& mailport, const std::string& fromaddr,
                          const std::string& ssltls, const std::string& companyname,
                          const std::string& smtpuser, const std::string& smtppassword);

std::string constructmsgbody(const std::vector<std::string>& rows, const std::string& header,
                             const std::string& subject, const std::string& columns,
                             const std::string& types, const std::string& cats,
                             const std::string& dashurl);

// Outcome of a ticket: ok with the server's reply body, or the failure text.
struct ServiceNowOutcome {
  bool ok = false;
  std::string text;
};
ServiceNowOutcome Servicenowpost(const std::string& url, const std::string& row,
                                 const std::string& types, const std::string& dashurl);

// Time-outs of the ServiceNow posts (connect, whole request); the defaults
// hold unless a test shortens them.
void set_servicenow_timeouts(std::chrono::milliseconds connect, std::chrono::milliseconds total);

// Escapes &, < and > so a text shows as written inside HTML text content.
std::string html_escape(std::string_view text);
// Undoes HTML character references (&amp; &lt; &gt; &quot; &#39; &apos;
// &#NNN; &#xHH;); anything else stays as it is.
std::string html_unescape(std::string_view text);

// ---- log mails -----------------------------------------------------------

// Mails a log-stream record to every address of LOGSENDTOEMAILS, one mail per
// address, on the mail server settings; texts of the record are HTML-escaped.
void sendlogemail(const std::string& record);

// Installs sendlogemail as the log module's mailer (start-up, before serving).
void install_log_mail();

}  // namespace tarvo::outbound
