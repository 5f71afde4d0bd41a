// The eight alert checks: each reads its side's rule file, runs its scan once
// per rule of its action with that rule's limits, and acts on the rows:
//
//   check                            action            does with the rows
//   CheckconsumeralertsSendemail     "Send email"      one mail
//   CheckconsumeralertsAutodisable   "Auto disable"    deactivates each consumer, then one mail
//   CheckconsumeralertsServicenow    "Servicenow Post" one ticket per row
//   CheckconsumeralertsEgress        "Egress"          one mail; none found: a throttled mail
//   CheckproduceralertsSendemail     "Send email"      one mail
//   CheckproduceralertsAutodisable   "Auto disable"    deactivates each topic, then one mail
//   CheckproduceralertsServicenow    "Servicenow Post" one ticket per row
//   CheckproduceralertsIngress       "Ingress"         one mail; none found: a throttled mail
//
// dorealrun 1 is a periodic run (acts only on rows not reported before), 0 an
// on-demand run (acts on every current row). The outcome tells the on-demand
// caller what to answer; a periodic caller ignores it.
//
// Choices beyond the rules' own text:
//   - "Email" is split at ","; each trimmed item must be one plain mail
//     address (local part "@" domain, no blanks, quotes, brackets or line
//     breaks); other items are skipped with a WARN line naming the rule;
//   - a rule whose key of use holds a value of the wrong type is skipped with
//     a WARN line;
//   - with MAILSERVER, MAILPORT or FROMADDR empty, one WARN line per run names
//     them and no mail is sent (deactivations and state files go on);
//   - the consumer "Send email" check stops at its first failed send; the
//     others go on; the first failure of the run is the outcome's error.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::alerts {

enum class CheckId {
  consumer_sendemail,
  consumer_autodisable,
  consumer_servicenow,
  consumer_egress,
  producer_sendemail,
  producer_autodisable,
  producer_servicenow,
  producer_ingress,
};

// What an on-demand run answers when nothing failed.
enum class CheckDone {
  check_email,       // the mail and volume checks
  check_servicenow,  // the ServiceNow checks
  no_alerts,         // the rule file cannot be read
};

enum class CheckErrorKind {
  rules_not_object,  // the rule file is not a JSON object
  send_failed,       // a mail could not be sent
  post_failed,       // a ServiceNow ticket could not be posted
  scan_failed,       // the registry or a state file could not be used
};
struct CheckError {
  CheckErrorKind kind;
  std::string message;  // the first failure's text
};

using CheckOutcome = std::expected<CheckDone, CheckError>;

CheckOutcome run_check(CheckId id, int dorealrun);
std::string_view check_name(CheckId id);

CheckOutcome CheckconsumeralertsSendemail(int dorealrun);
CheckOutcome CheckconsumeralertsAutodisable(int dorealrun);
CheckOutcome CheckconsumeralertsServicenow(int dorealrun);
CheckOutcome CheckconsumeralertsEgress(int dorealrun);
CheckOutcome CheckproduceralertsSendemail(int dorealrun);
CheckOutcome CheckproduceralertsAutodisable(int dorealrun);
CheckOutcome CheckproduceralertsServicenow(int dorealrun);
CheckOutcome CheckproduceralertsIngress(int dorealrun);

// The plain mail addresses of an "Email" text, in order; `rejected` gets the
// items that are not one.
std::vector<std::string> plain_recipients(std::string_view email,
                                          std::vector<std::string>* rejected = nullptr);

}  // namespace tarvo::alerts
