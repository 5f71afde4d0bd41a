// The process-wide alert-mail limit shared by the search-pattern mails and the
// cluster report mails, and the per-address sender both use.
//
// Clusterlastemaildatetime holds the time of the last alert mail of either
// kind, as a time point cut to whole seconds (a clock reading, so a change of
// daylight-saving time neither holds back nor lets through a mail). A mail is
// due when none has gone yet in this process, or when the whole seconds from
// the last one to now exceed the caller's frequency (strictly): frequency 0
// holds back a second mail within the same whole second and lets one through
// in the next.
//
// Lock order: Clusterreportlock (the cluster report's plot and report files)
// is always taken BEFORE Clusterlastemaillock; nothing else is taken while
// Clusterlastemaillock is held. with_alert_mail_limit is the only way to the
// gate, so the test, the sends, any file removal and the update of the stored
// time are one step for every mailer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo::outbound {

using AlertClock = std::function<std::chrono::system_clock::time_point()>;

std::mutex& Clusterlastemaillock();

// Handed to the callback of with_alert_mail_limit; "now" is read once when the
// lock is taken, so the decision and the stored time use the same instant.
class AlertMailGate {
 public:
  // True when an alert mail may go now under this frequency.
  bool due(std::int64_t frequency_seconds) const;
  // Stores now as the time of the last alert mail.
  void mark_sent();
  std::chrono::sys_seconds now() const { return now_; }
  // The stored time; empty before the process's first alert mail.
  std::optional<std::chrono::sys_seconds> last() const;

 private:
  friend AlertMailGate open_alert_mail_gate();
  explicit AlertMailGate(std::chrono::sys_seconds now) : now_(now) {}
  std::chrono::sys_seconds now_;
};

AlertMailGate open_alert_mail_gate();  // caller holds Clusterlastemaillock

// Runs fn(gate) while holding Clusterlastemaillock and returns what fn returns.
template <class F>
decltype(auto) with_alert_mail_limit(F&& fn) {
  std::lock_guard<std::mutex> hold(Clusterlastemaillock());
  AlertMailGate gate = open_alert_mail_gate();
  return std::forward<F>(fn)(gate);
}

// True for one plain mailbox "local@domain": printable ASCII without blanks,
// one "@", no display name, brackets, quotes, commas or semicolons.
bool is_plain_mailbox(std::string_view address);

// What a round of alert mails did.
struct AlertMailRound {
  int sent = 0;
  int failed = 0;
  int skipped = 0;  // items that are not one plain mailbox
};

// The most addresses one alert-mail list may hold; the endpoints refuse
// longer lists and a round mails no more than these.
inline constexpr std::size_t kMaxAlertAddresses = 25;
// The longest a whole round may take: each send is given at most the time
// left, and addresses not reached by then are passed over (one WARN line).
inline constexpr std::chrono::seconds kAlertMailRoundTime{60};
// A send that failed after waiting this long found a server that does not
// answer: the round's other addresses (same server) are passed over.
inline constexpr std::chrono::seconds kAlertMailSilentServer{10};
// Less than this left of a round: the addresses left are passed over.
inline constexpr std::chrono::seconds kAlertMailLeastSendTime{1};

// Mails body under subject to each item of the comma-separated list, one mail
// per address, through SendEmailSimple with the mail server settings
// (MAILSERVER, MAILPORT, FROMADDR, SMTP_SSLTLS, COMPANYNAME and the sender
// credentials), attaching attachfile when it is not empty. An item that is not
// one plain mailbox is skipped with a WARN line naming the caller; a failed
// send is logged by the sender and the next address is tried. Items past
// kMaxAlertAddresses, those left when `round_time` has passed, and those left
// after a send that waited kAlertMailSilentServer or more in vain are not
// mailed (one WARN line): the whole round ends within `round_time`. Called
// without the mail locks held.
AlertMailRound mail_alert_to_each(std::string_view caller, const std::string& addresses,
                                  const std::string& body, const std::string& subject,
                                  const std::string& attachfile,
                                  std::chrono::milliseconds round_time = kAlertMailRoundTime);

// A file attached to a mail round that is sent after the locks are released:
// moved (renamed) into a folder of its own beside it, keeping its name, so the
// next run may write the original path while the round still reads this one.
// The copy and its folder are removed with the value. An empty or missing
// file gives an empty path.
class MailAttachment {
 public:
  MailAttachment() = default;
  explicit MailAttachment(const std::string& file);
  ~MailAttachment();
  MailAttachment(MailAttachment&& other) noexcept;
  MailAttachment& operator=(MailAttachment&& other) noexcept;
  MailAttachment(const MailAttachment&) = delete;
  MailAttachment& operator=(const MailAttachment&) = delete;
  const std::string& path() const { return path_; }

 private:
  void remove();
  std::string folder_;
  std::string path_;
};

// Tests: replace the clock (empty: the system clock) and forget the stored time.
void set_alert_clock_for_testing(AlertClock clock);
void reset_alert_mail_limit_for_testing();

}  // namespace tarvo::outbound
