/*
 * Runs the alert checks: reads the rule file of one side, scans for each rule that carries the
 * check's action, then mails, deactivates or posts for the rows found. A constant table describes
 * each check, and one Run object makes a single pass over the rules, sharing the dashboard
 * address, the first error and the mail-settings answer between them. An error in one rule is kept
 * while later rules are normally still worked, and it is returned at the end. The public check
 * functions differ only in the table row they select.
 */
#include "alerts/checks.hpp"

#include <array>
#include <optional>

#include "alerts/rules.hpp"
#include "alerts/scan.hpp"
#include "common/split.hpp"
#include "common/text.hpp"
#include "core/logline.hpp"
#include "core/settings.hpp"
#include "outbound/mainemail/mainemail.hpp"
#include "persist/topicactive.hpp"
#include "tarvodb/tarvodb.hpp"

namespace tarvo::alerts {
namespace {

// What a check does with its rows. It is kept apart from ScanKind because the same stale scan can
// feed a mail, a deactivation or a post.
enum class Act { mail, autodisable, servicenow, volume };

struct CheckSpec {
  CheckId id;
  std::string_view name;         // the check's own name in its log lines
  std::string_view parse_owner;  // the name its "Cannot parse json" line carries
  Side side;
  // Compared exactly with a rule's action; a rule with another action is passed over without a log
  // line.
  std::string_view action;
  std::string_view scan;   // the scan's name in its log lines
  // The volume checks also build the throttle's file name from it: "consumeregress" gives
  // "consumeregress.tmp".
  std::string_view types;  // the state type
  ScanKind kind;
  Act act;
  // Read only by Act::mail; the other acts go on to the next rule after a failed send.
  bool stop_at_send_error;
};

// A new check needs its row here and the array size raised with it. A size larger than the number
// of rows still compiles and leaves zeroed entries at the end.
constexpr std::array<CheckSpec, 8> kChecks{{
    {CheckId::consumer_sendemail, "CheckconsumeralertsSendemail", "Checkconsumeralerts",
     Side::consumer, kActionSendEmail, "Checkdb", "consumersendemail", ScanKind::consumer_stale,
     Act::mail, true},
    {CheckId::consumer_autodisable, "CheckconsumeralertsAutodisable", "Checkconsumeralerts",
     Side::consumer, kActionAutoDisable, "Checkdbautodisable", "consumerautodisable",
     ScanKind::consumer_stale, Act::autodisable, false},
    {CheckId::consumer_servicenow, "CheckconsumeralertsServicenow", "Checkconsumeralerts",
     Side::consumer, kActionServicenow, "Checkdbservicenow", "consumerservicenow",
     ScanKind::consumer_stale, Act::servicenow, false},
    {CheckId::consumer_egress, "CheckconsumeralertsEgress", "CheckconsumeralertsEgress",
     Side::consumer, kActionEgress, "Checkdbegress", "consumeregress", ScanKind::consumer_volume,
     Act::volume, false},
    {CheckId::producer_sendemail, "CheckproduceralertsSendemail", "Checkproduceralerts",
     Side::producer, kActionSendEmail, "Checkdb", "producersendemail", ScanKind::producer_stale,
     Act::mail, false},
    {CheckId::producer_autodisable, "CheckproduceralertsAutodisable", "Checkproduceralerts",
     Side::producer, kActionAutoDisable, "Checkdbautodisable", "producerautodisable",
     ScanKind::producer_autodisable, Act::autodisable, false},
    {CheckId::producer_servicenow, "CheckproduceralertsServicenow", "Checkproduceralerts",
     Side::producer, kActionServicenow, "Checkdbservicenow", "producerservicenow",
     ScanKind::producer_stale, Act::servicenow, false},
    {CheckId::producer_ingress, "CheckproduceralertsIngress", "CheckproduceralertsIngress",
     Side::producer, kActionIngress, "Checkdbingress", "produceringress", ScanKind::producer_volume,
     Act::volume, false},
}};

// An id without a row gets the first row, the consumer mail check, instead of an error, so each
// CheckId must have its row in kChecks.
const CheckSpec& spec_of(CheckId id) {
  for (const auto& s : kChecks)
    if (s.id == id) return s;
  return kChecks.front();
}

// Texts from rules that go into mail headers and log lines keep no line break.
std::string one_line(std::string_view text) {
  // Breaks are dropped, not replaced by a blank: "7\r\n8" becomes "78".
  std::string out;
  for (char c : text)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

// Accepts one bare address: a single '@' with text on both sides and no blanks, control
// characters, or the punctuation of display names and address lists. The domain is not examined
// further, so a@b passes while a@, @b and a@b@c do not.
bool plain_address(std::string_view a) {
  if (a.empty()) return false;
  std::size_t at = std::string_view::npos;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Where char is signed, a byte above 0x7f would be negative and fail the <= 0x20 test; the
    // cast lets such bytes through.
    const unsigned char c = static_cast<unsigned char>(a[i]);
    if (c <= 0x20 || c == 0x7f) return false;
    switch (c) {
      case '<':
      case '>':
      case '"':
      case '(':
      case ')':
      case ',':
      case ';':
      case ':':
      case '\\':
      case '[':
      case ']':
        return false;
      case '@':
        if (at != std::string_view::npos) return false;
        at = i;
        break;
      default:
        break;
    }
  }
  return at != std::string_view::npos && at > 0 && at + 1 < a.size();
}

// The n-th comma-separated field of a row ("" when it has fewer).
std::string row_field(std::string_view row, std::size_t n) {
  // n counts from zero: in "a,b,c", 1 gives "b" and 3 gives "". Every comma separates and quotes
  // mean nothing, so the fields before the one wanted must hold no comma.
  std::size_t start = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t c = row.find(',', start);
    if (c == std::string_view::npos) return {};
    start = c + 1;
  }
  const std::size_t end = row.find(',', start);
  return std::string(row.substr(start, end == std::string_view::npos ? end : end - start));
}

struct MailTexts {
  std::string header;
  std::string subject;
};

// Days and MB are shown as the rule's own text, not the parsed numbers. Three rows and a Days text
// of "7" give "The Following 3 Consumers Have Not Consumed Topics for More Than 7 Days".
MailTexts mail_texts(const CheckSpec& s, std::size_t rows, const Rule& rule) {
  const std::string n = std::to_string(rows);
  const std::string d = one_line(rule.days_text);
  const std::string m = one_line(rule.mb_text);
  switch (s.id) {
    case CheckId::consumer_sendemail:
      return {
          "The Following " + n + " Consumers Have Not Consumed Topics for More Than " + d + " Days",
          "QuMO INFO: " + n + " CONSUMER ALERTS FOUND"};
    case CheckId::consumer_autodisable:
      return {"The Following " + n + " Consumers Have Not Consumed Topics for More Than " + d +
                  " Days and They Have Been Auto-Disabled",
              "QuMO ACTION PERFORMED: " + n + " CONSUMER ALERTS FOUND AND AUTO-DISABLED"};
    case CheckId::consumer_egress:
      // Only the volume checks mail with zero rows, so only they need a second wording.
      if (rows == 0)
        return {"No consumer has exceeded " + m + " MB: ",
                "QuMO INFO: NO CONSUMER EGRESS ALERTS FOUND"};
      return {"The Following " + n + " Topics Have Exceed Egress of " + m + " MB: ",
              "QuMO INFO: " + n + " CONSUMER EGRESS ALERTS FOUND"};
    case CheckId::producer_sendemail:
      return {"The Following " + n + " Producers Have Not Written To Topics for More Than " + d +
                  " Days",
              "QuMO INFO: " + n + " PRODUCER ALERTS FOUND"};
    case CheckId::producer_autodisable:
      return {"The Following " + n + " Topics Have NO Consumers For More Than " + d +
                  " Days:  The Topic(s) Have Been Auto-Disabled",
              "QuMO ACTION PERFORMED: " + n + " producer ALERTS FOUND AND AUTO-DISABLED"};
    case CheckId::producer_ingress:
      if (rows == 0)
        return {"No producer has exceeded " + m + " MB: ",
                "QuMO INFO: NO PRODUCER INGRESS ALERTS FOUND"};
      return {"The Following " + n + " Topics Have Exceed Ingress of " + m + " MB: ",
              "QuMO INFO: " + n + " PRODUCER INGRESS ALERTS FOUND"};
    // These checks post instead of mailing. Naming them, with no default case, lets a compiler
    // warn when a new CheckId has no texts.
    case CheckId::consumer_servicenow:
    case CheckId::producer_servicenow:
      break;
  }
  return {};
}

// One run of one check.
class Run {
 public:
  // Keeps a reference to the spec, which must outlive the Run; the rows of kChecks do.
  Run(const CheckSpec& spec, int dorealrun) : s_(spec), dorealrun_(dorealrun) {}

  // A missing rule file is a normal end with no alerts, while any other read error fails the check
  // before a rule is worked. An error returned after the loop does not mean nothing happened:
  // other rules may already have mailed, deactivated or posted.
  CheckOutcome go() {
    auto file = read_rule_file(s_.side);
    if (!file) {
      if (file.error() == RuleFileError::missing) {
        core::log_info(std::string(s_.name) + " No alerts found", core::LogGate::None);
        return CheckDone::no_alerts;
      }
      core::log_error(std::string(s_.parse_owner) + " Cannot parse json");
      return std::unexpected(CheckError{CheckErrorKind::rules_not_object, "Cannot parse json"});
    }
    for (const auto& w : file->warnings)
      core::log_warn(std::string(s_.name) + " " + w + "; skipped");
    // Set before the first rule, since both the mails and the posts pass it on.
    dashurl_ = file->dashurl + "&origin=email";
    for (const Rule& rule : file->rules) {
      if (rule.action != s_.action) continue;
      if (!work(rule)) break;
    }
    if (first_error_) return std::unexpected(*first_error_);
    // Tells which kind of check ran, not that something was sent: a mail check with no matching
    // rule also ends in check_email.
    return s_.act == Act::servicenow ? CheckDone::check_servicenow : CheckDone::check_email;
  }

 private:
  // The first error wins; messages of later ones are dropped here.
  void note(CheckErrorKind kind, std::string message) {
    if (!first_error_) first_error_ = CheckError{kind, std::move(message)};
  }

  // Works one rule; false when the check is to stop.
  bool work(const Rule& rule) {
    // Tests only the fields this act uses, so a wrongly typed MB does not stop a plain mail rule.
    // A skipped rule is logged but not noted as an error, and the check can still succeed.
    const std::string wrong = s_.act == Act::servicenow ? wrong_type_text(rule, {"Days", "Url"})
                              : s_.act == Act::volume
                                  ? wrong_type_text(rule, {"Days", "MB", "Email"})
                                  : wrong_type_text(rule, {"Days", "Email"});
    if (!wrong.empty()) {
      core::log_warn(rule_label(rule) + " skipped: " + wrong);
      return true;
    }
    // MB was type-checked only for the volume act, so the other acts pass 0 instead of the rule's
    // value.
    auto scan = run_scan({s_.scan, std::string(s_.types), s_.kind, rule.days,
                          s_.act == Act::volume ? rule.mb : 0, dorealrun_});
    if (!scan) {
      note(CheckErrorKind::scan_failed, scan.error().message);
      return true;
    }
    const auto& rows = scan->rows;
    switch (s_.act) {
      case Act::mail:
        if (rows.empty()) return true;
        // The pass ends only when the send failed and the check's flag is set. A mail left out for
        // want of settings or recipients returns true and lets it go on.
        return mail(rule, rows, scan->header, "") || !s_.stop_at_send_error;
      // Deactivation comes before the mail and does not depend on it: with no mail server or a
      // failed send, the records have still been through the switch.
      case Act::autodisable: {
        if (rows.empty()) return true;
        std::vector<std::string> deactivated;
        for (const auto& row : rows) {
          if (s_.side == Side::consumer) {
            // A consumer is named by the second field of its row; for a topic it is the third.
            deactivated.push_back(row_field(row, 1));
            (void)tarvodb::Opendb(std::string(tarvodb::kRegistryFile), deactivated.back(),
                                  RegistryOp::DeactivateConsumer, "");
          } else {
            deactivated.push_back(row_field(row, 2));
            // Through the one switch that also forgets the topic's cached
            // activity: producing to it is refused from now on.
            (void)persist::settopicstate(deactivated.back(), RegistryOp::DeactivateTopic);
          }
        }
        // The result is not needed, as mail() has already noted a failure and the remaining rules
        // are worked either way.
        mail(rule, rows, scan->header, common::join(deactivated, ","));
        return true;
      }
      case Act::servicenow:
        // One post per row. A failed post does not hold back the rows after it, and an empty scan
        // posts nothing.
        for (const auto& row : rows) {
          auto posted = outbound::Servicenowpost(
              rule.url, row, s_.side == Side::consumer ? "consumer" : "producer", dashurl_);
          if (!posted.ok) note(CheckErrorKind::post_failed, posted.text);
        }
        return true;
      // Unlike the other acts, this one may mail when nothing was found. The throttle governs only
      // that empty mail, with the rule's Days as its age limit; found rows are mailed without
      // asking it. The topic list has one entry per row, so a topic on two rows appears twice.
      case Act::volume:
        if (!rows.empty()) {
          std::vector<std::string> topics;
          for (const auto& row : rows) topics.push_back(row_field(row, 2));
          mail(rule, rows, scan->header, common::join(topics, ","));
        } else if (oktosend_file(s_.side == Side::consumer ? "consumer" : "producer", dorealrun_,
                                 rule.days, std::string(s_.types) + ".tmp")) {
          mail(rule, rows, scan->header, "");
        }
        return true;
    }
    return true;
  }

  std::string rule_label(const Rule& rule) const {
    return std::string(s_.name) + " rule " + std::to_string(rule.position) + " of \"" +
           std::string(s_.side == Side::consumer ? kConsumerRuleList : kProducerRuleList) + "\"";
  }

  // Whether the mail server is configured; one WARN line per run when not.
  bool mail_configured() {
    // The settings are read when the first rule gets as far as mailing, and the answer then holds
    // for the rest of the run.
    if (mail_checked_) return mail_ok_;
    mail_checked_ = true;
    std::vector<std::string> empty;
    // Goes through all three keys before warning, so the one log line names each empty setting.
    for (const char* key : {"MAILSERVER", "MAILPORT", "FROMADDR"})
      if (core::DotEnvVariable(key).empty()) empty.emplace_back(key);
    mail_ok_ = empty.empty();
    if (!mail_ok_)
      core::log_warn(std::string(s_.name) + " no alert mail sent: " + common::join(empty, ",") +
                     " empty in TARVO.ENV");
    return mail_ok_;
  }

  // Sends the rule's mail; false when the send failed.
  bool mail(const Rule& rule, const std::vector<std::string>& rows, const std::string& columns,
            const std::string& cats) {
    // Missing settings and an empty recipient list both return true, so neither is noted as an
    // error of the check.
    if (!mail_configured()) return true;
    std::vector<std::string> rejected;
    // A bad address costs only itself. For "a@b;c@d,e@f" the first piece is refused whole because
    // of its semicolon, and the mail goes to e@f alone.
    const auto to = plain_recipients(rule.email, &rejected);
    for (const auto& r : rejected)
      core::log_warn(rule_label(rule) + ": \"" + one_line(r) +
                     "\" is not a plain mail address; skipped");
    if (to.empty()) {
      core::log_warn(rule_label(rule) + ": no recipient; no mail sent");
      return true;
    }
    const MailTexts t = mail_texts(s_, rows.size(), rule);
    auto err = outbound::SendEmail(common::join(to, ","), rows, t.header, t.subject, columns, cats,
                                   std::string(s_.types), "", dashurl_);
    // No value means the send succeeded; otherwise the value is the error text.
    if (!err) return true;
    note(CheckErrorKind::send_failed, *err);
    return false;
  }

  const CheckSpec& s_;
  int dorealrun_;
  std::string dashurl_;
  std::optional<CheckError> first_error_;
  // Until this is set, mail_ok_ carries no answer.
  bool mail_checked_ = false;
  bool mail_ok_ = false;
};

}  // namespace

// Keeps the order and any repeats. Empty pieces vanish without being reported: "a@b,,c d" returns
// a@b and rejects "c d". The rejected list may be null, and is appended to, not cleared.
std::vector<std::string> plain_recipients(std::string_view email,
                                          std::vector<std::string>* rejected) {
  std::vector<std::string> out;
  for (const std::string_view piece : common::split_views(email, ',')) {
    const std::string item(common::trim_blanks_and_tabs(piece));
    if (plain_address(item)) {
      out.push_back(item);
    } else if (rejected != nullptr && !item.empty()) {
      rejected->push_back(item);
    }
  }
  return out;
}

// The view points at a string literal in kChecks, so it stays valid for the whole program.
std::string_view check_name(CheckId id) {
  return spec_of(id).name;
}

// Each call builds a fresh Run, so neither the first error nor the mail-settings answer carries
// over to the next check.
CheckOutcome run_check(CheckId id, int dorealrun) {
  return Run(spec_of(id), dorealrun).go();
}

// In this and the following wrappers, d is handed on unchanged as dorealrun.
CheckOutcome CheckconsumeralertsSendemail(int d) {
  return run_check(CheckId::consumer_sendemail, d);
}
CheckOutcome CheckconsumeralertsAutodisable(int d) {
  return run_check(CheckId::consumer_autodisable, d);
}
CheckOutcome CheckconsumeralertsServicenow(int d) {
  return run_check(CheckId::consumer_servicenow, d);
}
CheckOutcome CheckconsumeralertsEgress(int d) {
  return run_check(CheckId::consumer_egress, d);
}
CheckOutcome CheckproduceralertsSendemail(int d) {
  return run_check(CheckId::producer_sendemail, d);
}
CheckOutcome CheckproduceralertsAutodisable(int d) {
  return run_check(CheckId::producer_autodisable, d);
}
CheckOutcome CheckproduceralertsServicenow(int d) {
  return run_check(CheckId::producer_servicenow, d);
}
CheckOutcome CheckproduceralertsIngress(int d) {
  return run_check(CheckId::producer_ingress, d);
}

}  // namespace tarvo::alerts
