// The clustering run behind /streamcluster: points from the cluster input,
// k-means, the alerts, the scatter plot and the PDF report, the result record
// on Kafka (or streamclusters.json when the send fails) and the report mail
// under the alert-mail limit shared with the search mails.
//
// Decisions kept by the run:
// - A group text is placed as a number (a text that is not a number at 0);
//   not-a-number and infinite group values drop their record. Cluster rows
//   write the group as it was placed, so the cluster text stays JSON.
// - Texts inserted into cluster rows are escaped for JSON; texts inserted
//   into the result record are cleaned, then escaped; the finished record is
//   not cleaned again.
// - "Clusterdata" and the scatter points follow ascending factor order.
// - A send answered with partition or offset "-1" failed: WARN line, the
//   record in streamclusters.json, ERROR line.
// - The plot, the report, the result send and the mail decision run under
//   `Clusterreportlock`; the alert-mail limiter takes its own lock inside it.
//   The mails go after both locks are released, with the report moved aside
//   for the round, so a slow mail server holds no other run or search mail.
// - Mail goes only to items of sendalertemailsto that are one plain mailbox
//   (others: one WARN line each); the alert text in the body is HTML-escaped.
//   The alert report is removed after its mail and kept while the limit holds.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "correlation/clustering/input.hpp"
#include "correlation/clustering/kmeans.hpp"
#include "correlation/messages.hpp"
#include "kafka/kafkaproducer/kafkaproducer.hpp"
#include "outbound/mainemail/alert_mail_limit.hpp"

namespace tarvo::correlation::clustering {

struct ClusterSettings {
  std::string topicname;
  std::string preprocesstopic;
  std::int64_t iterations = 1000;
  std::int64_t numclusters = 8;
  std::int64_t distancealgo = 1;
  std::int64_t enabletls = 0;
  std::string brokers;
  std::string filterkey = "Preprocesstype=Kendall";
  std::string description;
  std::string valuecondition;
  std::string identifier = "Identifier";
  std::int64_t alertonclustersize = 0;
  std::string sendalertemailsto;
  std::int64_t emailfrequencyinseconds = 0;
  std::string companyname;
  std::string analysisdescription;
  std::string pdfformat;
  std::int64_t alertonsubjectpercentage = 50;
  std::int64_t minimumsubjects = 2;
};

struct ClusterServices {
  std::function<kafka::SendResult(std::int64_t enabletls, const std::string& topic,
                                  const std::string& key, const std::string& value)>
      send;
  std::function<Stamp()> stamp;
  // The disk fallback of a failed send (file name, text).
  std::function<void(const std::string&, const std::string&)> write_disk;
  // One round of alert mails: the comma-separated addresses, HTML body,
  // subject, attachment (items that are not one plain mailbox are skipped).
  // The round owns the attachment: it may be sent after the run has ended.
  std::function<void(const std::string&, const std::string&, const std::string&,
                     outbound::MailAttachment)>
      mail_each;
  // True when the shared alert-mail limit allows a mail now for this
  // frequency, the new mail time then stored; false when the limit holds it
  // back. The round itself is mailed after the locks are released.
  std::function<bool(std::int64_t frequency)> mail_due;
  // TARVOPORT, in the file names.
  std::string port;
  // The working folder of the files ("" is the current directory).
  std::string folder;
};

// Report texts taken from pdfformat.
struct ReportTexts {
  std::string title, signature, charttitle, mailing_line;
};
ReportTexts report_texts(std::string_view pdfformat, std::string_view companyname,
                         std::string_view sendalertemailsto);

// The process-wide lock over the plot and report files.
std::mutex& Clusterreportlock();

std::string plot_file(const ClusterServices& s);
std::string alert_report_file(const ClusterServices& s);
std::string testing_report_file(const ClusterServices& s);

// The clustering part of a run: k (at most 20), the sizes text, the
// cluster-size alerts and the cluster text. Nothing when the run ends here
// (configuration or learning error, no point, no cluster), after its log line.
struct Clustering {
  std::int64_t k = 0;
  Distance distance = Distance::Euclidean;
  std::string sizes;
  std::string alert;
  std::string cluster_text;
};
std::optional<Clustering> cluster_records(const ClusterInput& in, const ClusterSettings& s);

void performclustering(ClusterInput in, const ClusterSettings& settings,
                       const ClusterServices& services);

}  // namespace tarvo::correlation::clustering
