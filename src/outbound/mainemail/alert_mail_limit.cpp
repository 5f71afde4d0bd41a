/*
 * Decides when an alert mail may go and carries out a round of them. One process-wide time,
 * g_last_mail, is read and set through AlertMailGate while Clusterlastemaillock is held; the round
 * itself runs without that lock, as sends can be slow. mail_alert_to_each walks the address list,
 * filters it with is_plain_mailbox and hands each address to SendEmailSimple under one shared
 * deadline. MailAttachment keeps the attached file apart until the round is over. The last two
 * functions let tests set the clock and clear the stored time.
 */
#include "outbound/mainemail/alert_mail_limit.hpp"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <utility>

#include "common/split.hpp"
#include "common/text.hpp"
#include "core/logline.hpp"
#include "core/settings.hpp"
#include "outbound/mainemail/mainemail.hpp"

namespace tarvo::outbound {

namespace {

// Guarded by Clusterlastemaillock.
std::optional<std::chrono::sys_seconds> g_last_mail;

// Guards g_clock. It is taken inside Clusterlastemaillock when a gate is opened, so code holding
// this mutex must not ask for the mail lock.
std::mutex g_clock_mu;
AlertClock g_clock;

// The replacement clock runs with g_clock_mu held, so it must not call
// set_alert_clock_for_testing, which would lock the same mutex again.
std::chrono::system_clock::time_point clock_now() {
  std::lock_guard<std::mutex> hold(g_clock_mu);
  return g_clock ? g_clock() : std::chrono::system_clock::now();
}

// Shown in a WARN line: control characters and non-ASCII bytes as escapes.
std::string shown(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Only the first 200 bytes are looked at, which bounds the log line. A line feed, 0x0a, comes
  // out as the four characters \x0a.
  for (unsigned char c : s.substr(0, 200)) {
    if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (s.size() > 200) out += "...";
  return out;
}

}  // namespace

// A function-local static is built on first use, so the mutex is ready even for callers that run
// during static initialisation.
std::mutex& Clusterlastemaillock() {
  static std::mutex mu;
  return mu;
}

AlertMailGate open_alert_mail_gate() {
  return AlertMailGate(std::chrono::floor<std::chrono::seconds>(clock_now()));
}

// With frequency 300 and a last mail at 12:00:00, 12:05:00 gives 300 and is refused, while
// 12:05:01 gives 301 and passes. If the clock was set back, elapsed is negative and nothing is due
// for a frequency of 0 or more.
bool AlertMailGate::due(std::int64_t frequency_seconds) const {
  if (!g_last_mail) return true;
  // Whole seconds, compared without overflow for any frequency.
  const std::int64_t elapsed = (now_ - *g_last_mail).count();
  return elapsed > frequency_seconds;
}

// Stores the instant read when the gate was opened, not the current one, so time spent in the
// callback does not shift the limit.
void AlertMailGate::mark_sent() {
  g_last_mail = now_;
}

std::optional<std::chrono::sys_seconds> AlertMailGate::last() const {
  return g_last_mail;
}

bool is_plain_mailbox(std::string_view a) {
  if (a.empty() || a.size() > 254) return false;
  const auto at = a.find('@');
  // Both sides of the "@" must be non-empty, which also makes front() and back() on the domain
  // valid further down.
  if (at == std::string_view::npos || at == 0 || at + 1 == a.size()) return false;
  if (a.find('@', at + 1) != std::string_view::npos) return false;
  for (unsigned char c : a) {
    if (c <= 0x20 || c >= 0x7f) return false;
    switch (c) {
      case '<':
      case '>':
      case '(':
      case ')':
      case '[':
      case ']':
      case ',':
      case ';':
      case ':':
      case '"':
      case '\\':
        return false;
      default:
        break;
    }
  }
  const std::string_view domain = a.substr(at + 1);
  if (domain.front() == '.' || domain.back() == '.' || domain.find("..") != std::string_view::npos)
    return false;
  return true;
}

AlertMailRound mail_alert_to_each(std::string_view caller, const std::string& addresses,
                                  const std::string& body, const std::string& subject,
                                  const std::string& attachfile,
                                  std::chrono::milliseconds round_time) {
  AlertMailRound round;
  if (common::trim_blanks_and_tabs(addresses).empty())
    return round;  // no addresses: nothing to mail
  // Credentials and settings are read once, so the whole round uses the same server and sender.
  const SenderCredentials creds = sender_credentials();
  const std::string server = core::setting("MAILSERVER");
  const std::string port = core::setting("MAILPORT");
  const std::string from = core::setting("FROMADDR");
  const std::string ssltls = core::setting("SMTP_SSLTLS");
  const std::string company = core::setting("COMPANYNAME");
  const auto until = std::chrono::steady_clock::now() + round_time;
  const auto items = common::split(addresses, ',');
  bool silent = false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // A send needs a moment of the round's time: one started with less would
    // only fail, and count as a failure of an address never tried.
    if (i == kMaxAlertAddresses || silent ||
        until - std::chrono::steady_clock::now() < kAlertMailLeastSendTime) {
      core::log_warn(std::string(caller) + " " + std::to_string(items.size() - i) +
                     " alert address(es) not mailed: " +
                     (i == kMaxAlertAddresses
                          ? "a round mails at most " + std::to_string(kMaxAlertAddresses)
                      : silent ? "the mail server does not answer"
                               : "the round ran out of its time"));
      // The current item counts as skipped too. With 30 items the loop stops at i = 25 and adds 5.
      // The index counts rejected items as well, so they use up places among the 25.
      round.skipped += static_cast<int>(items.size() - i);
      break;
    }
    const std::string address(common::trim_blanks_and_tabs(items[i]));
    if (!is_plain_mailbox(address)) {
      core::log_warn(std::string(caller) +
                     " Skipping alert address that is not one plain mailbox: \"" + shown(items[i]) +
                     "\"");
      ++round.skipped;
      continue;
    }
    const auto started = std::chrono::steady_clock::now();
    // SendEmailSimple returns an error text on failure, so a value that tests true means the mail
    // did not go.
    if (SendEmailSimple(SimpleMail{.sendto = address,
                                   .body = body,
                                   .subject = subject,
                                   .attachfile = attachfile,
                                   .mailserver = server,
                                   .mailport = port,
                                   .fromaddr = from,
                                   .ssltls = ssltls,
                                   .companyname = company,
                                   .smtpuser = creds.SMTP_USERNAME,
                                   .smtppassword = creds.SMTP_PASSWORD,
                                   .deadline = until})) {
      ++round.failed;
      // A failed send that used up a full connect timeout of 10 s reaches this limit; a quick
      // refusal does not, and the next address is tried. The flag takes effect at the top of the
      // next pass.
      silent = std::chrono::steady_clock::now() - started >= kAlertMailSilentServer;
    } else {
      ++round.sent;
    }
  }
  return round;
}

// Ends with an empty path() instead of throwing when a file system step fails. Callers see the
// failure only by testing path().
MailAttachment::MailAttachment(const std::string& file) {
  std::error_code ec;
  if (file.empty() || !std::filesystem::is_regular_file(file, ec)) return;
  static std::atomic<std::uint64_t> next{0};
  const std::filesystem::path original(file);
  // The folder lies beside the file so that the move is a plain rename on one file system. Process
  // id and counter make the name unique, for example ".mailing-4120-0" for the first attachment of
  // process 4120.
  const std::filesystem::path folder =
      original.parent_path() /
      (".mailing-" + std::to_string(::getpid()) + "-" + std::to_string(next++));
  if (!std::filesystem::create_directory(folder, ec)) return;
  const std::filesystem::path moved = folder / original.filename();
  std::filesystem::rename(original, moved, ec);
  // Set before the rename result is tested, so that the destructor also clears away the folder of
  // a failed move.
  folder_ = folder.string();
  if (ec) return;  // the folder alone is removed again
  path_ = moved.string();
}

// The source is left with empty strings, so its destructor removes nothing and the folder has one
// owner.
MailAttachment::MailAttachment(MailAttachment&& other) noexcept
    : folder_(std::exchange(other.folder_, {})), path_(std::exchange(other.path_, {})) {}

MailAttachment& MailAttachment::operator=(MailAttachment&& other) noexcept {
  if (this != &other) {
    // The folder held so far is deleted before the new one is taken over; without the
    // self-assignment test this would delete the value's own file.
    remove();
    folder_ = std::exchange(other.folder_, {});
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

MailAttachment::~MailAttachment() {
  remove();
}

// Errors are ignored because the destructor and the noexcept move assignment call this. Clearing
// the strings turns a second call into a no-op.
void MailAttachment::remove() {
  if (folder_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
  folder_.clear();
  path_.clear();
}

void set_alert_clock_for_testing(AlertClock clock) {
  std::lock_guard<std::mutex> hold(g_clock_mu);
  g_clock = std::move(clock);
}

// Takes Clusterlastemaillock itself, so calling it from a with_alert_mail_limit callback would
// deadlock.
void reset_alert_mail_limit_for_testing() {
  std::lock_guard<std::mutex> hold(Clusterlastemaillock());
  g_last_mail.reset();
}

}  // namespace tarvo::outbound
