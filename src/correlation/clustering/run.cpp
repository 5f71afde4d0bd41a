/*
 * Turns the parsed records of one window into k-means clusters, a scatter plot, a PDF report, a
 * JSON result record and, when a threshold is passed, an alert mail. performclustering drives it:
 * cluster_records yields the cluster text, which is then queried for counts per factor, and both
 * feed the report and the record. Alerts come from two places, cluster sizes first and subject
 * share later, and the combined text picks the PDF's name. Plot and report names are fixed per
 * port and folder, so the work from plotting to the mail decision holds one lock.
 */
#include "correlation/clustering/run.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <optional>

#include "algoutils/ordering.hpp"
#include "algoutils/report/pdf.hpp"
#include "algoutils/report/query.hpp"
#include "algoutils/report/scatter.hpp"
#include "algoutils/timewindow.hpp"
#include "common/number_text.hpp"
#include "common/split.hpp"
#include "common/text.hpp"
#include "core/cleandata.hpp"
#include "core/logline.hpp"
#include "core/settings.hpp"
#include "correlation/clustering/kmeans.hpp"
#include "json/json.hpp"
#include "outbound/mainemail/alert_mail_limit.hpp"
#include "outbound/mainemail/mainemail.hpp"

namespace tarvo::correlation::clustering {
namespace {

namespace rp = algoutils::report;

// One letter per permitted cluster, indexed by cluster number minus 1. It must be at least
// kMostClusters long, so raise the two together.
constexpr std::string_view kLetters = "abcdefghijklmnopqrst";
constexpr std::int64_t kMostClusters = 20;
constexpr const char* kSubject = "[PELMA-QEL AUTO-Generated] Cluster Analysis Trend Found";

std::string two(double v) {
  return rp::two_decimals(v);
}

// A text of a cluster row: escaped only (the rows are the builders' input).
std::string row_text(std::string_view s) {
  // The result brings its own surrounding quotes, while callers of record_text write the quotes
  // themselves.
  return json::quote_text(s);
}

// A text of the result record: cleaned, then escaped.
using core::record_text;

std::string in_folder(const ClusterServices& s, const std::string& name) {
  return s.folder.empty() ? name : s.folder + "/" + name;
}

bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Ties a k-means point back to its source: record is the index into the parallel arrays of
// ClusterInput.
struct Placed {
  std::string key;
  std::vector<double> point;
  std::size_t record = 0;
};

// Index i must be valid in each of the parallel input arrays read here. The placed group value x
// is written twice, as Topicid and as Valuex; Valuey is the factor's numeric code.
std::string cluster_row(std::int64_t cluster, const ClusterInput& in, std::size_t i,
                        const std::vector<double>& point) {
  const std::string x = common::shortest_number(point[0]);
  std::string r =
      "{\"Cluster\":" + std::to_string(cluster) + ",\"Subject\":" + row_text(in.identifierarr[i]) +
      ",\"Factor\":" + row_text(in.valueidarr[i]) + ",\"Topicid\":" + x +
      ",\"Datetime\":" + row_text(in.datetimearr[i]) + ",\"Valuex\":" + x +
      ",\"Valuey\":" + common::shortest_number(point[1]) +
      ",\"Correlation\":" + two(in.valuearr[i]) + ",\"Latitude\":" + row_text(in.latarr[i]) +
      ",\"Longitude\":" + row_text(in.longarr[i]) + ",\"Location\":" + row_text(in.locarr[i]) +
      ",\"Extendedinfo\":" + row_text(in.joinedarr[i]) + "}";
  return r;
}

// A bare number of a count row; a missing one is written null so the record
// stays JSON.
std::string bare(const std::string& s) {
  return s.empty() ? "null" : s;
}

// Rebuilds a count_map row as a JSON object, picking columns by position. A short row is
// tolerated: a missing number becomes null and a missing text an empty string.
std::string count_row(const std::vector<std::string>& r) {
  auto at = [&](std::size_t i) { return i < r.size() ? r[i] : std::string{}; };
  // Columns 3 and 4 arrive with their quotes. They are cut off before cleaning and escaping, since
  // the record writes its own: a four-character "P1" with quotes becomes P1. Texts shorter than
  // two characters pass unchanged.
  auto inner = [](const std::string& quoted) {
    return quoted.size() >= 2 ? quoted.substr(1, quoted.size() - 2) : quoted;
  };
  return "{\"Count\":" + bare(at(0)) + ",\"Subject\":\"" + record_text(inner(at(3))) +
         "\",\"Factor\":\"" + record_text(inner(at(4))) + "\",\"Topicid\":" + bare(at(10)) +
         ",\"Datetime\":\"" + record_text(at(7)) + "\",\"Valuex\":" + bare(at(1)) +
         ",\"Valuey\":" + bare(at(2)) + ",\"Correlation\":" + bare(at(9)) + ",\"Latitude\":\"" +
         record_text(at(5)) + "\",\"Longitude\":\"" + record_text(at(6)) + "\",\"Location\":\"" +
         record_text(at(11)) + "\",\"Extendedinfo\":\"" + record_text(at(8)) + "\"}";
}

// Request and settings texts go through the HTML escape; the two numbers, frequency and port, are
// written as they are.
std::string mail_body(const ClusterSettings& s, const std::string& alert) {
  const auto h = [](std::string_view t) { return outbound::html_escape(t); };
  // A TARVOPORT that does not parse as a whole number is shown as 0.
  const auto port = common::parse_whole(core::setting("TARVOPORT")).value_or(0);
  return "<html><body><table border=0><tr><td><b>This is a Qelvantic (QEL) Solution for Cluster "
         "Analysis on Apache KAFKA Streaming Data to identify potential emerging trends for " +
         h(s.companyname) +
         "</b>.  The attached PDF provides details on cluster data.<p></td></tr><tr><td>This "
         "email has been triggered because an alert condition has been met: </td></tr><tr><td>" +
         h(alert) +
         "</td></tr><tr><td>QEL/Tarvo will keep checking the alert conditions and send emails "
         "every " +
         std::to_string(s.emailfrequencyinseconds) +
         " seconds if condition met.</td></tr><tr><td>Emails are being sent to " +
         h(s.sendalertemailsto) +
         ".</td></tr><tr><td><b>DETAILS:</td></tr><tr><td><b>Tarvo Version:</b> " +
         h(core::setting("MAINPRODUCTVERSION")) + "</td></tr><tr><td><b>Tarvo Host Address:</b> " +
         h(core::setting("TARVOHOST")) + "</td></tr><tr><td><b>Tarvo Port:</b> " +
         std::to_string(port) + "</td></tr><tr><td><b>OS:</b> " + h(core::setting("MAINOS")) +
         "</td></tr><tr><td><b>Kafka Bootstrap Server Address:</b> " +
         h(core::setting("KAFKA_CONNECT_BOOTSTRAP_SERVERS")) +
         "</td></tr><tr><td><b>Kafka Topic Tarvo Consuming From:</b> " + h(s.topicname) +
         "</td></tr><tr><td><b>Kafka Topic Tarvo Producing To:</b> " + h(s.preprocesstopic) +
         "</td></tr><tr><td><b>Powered By: Qelvantic and TARVO.</b></td></tr>"
         "<tr><td>Developed by the TARVO engineers</td></tr><tr><td>Toronto, Canada</td></tr>"
         "<tr><td>https://www.qelvantic.com</td></tr></body></html>";
}

// A mail round decided under the locks, to be sent after them.
struct MailRound {
  std::string body;
  outbound::MailAttachment report;
};

// Call with Clusterreportlock held, after the PDF step, because the decision looks at the alert
// report on disk. An alert whose PDF could not be written can still be mailed, then with an empty
// attachment.
std::optional<MailRound> mail_step(const ClusterSettings& s, const ClusterServices& services,
                                   const std::string& alert) {
  const std::string report = alert_report_file(services);
  const bool had_report = file_exists(report);
  // A report left by an earlier run that the mail limit held back is enough for a mail, even when
  // the current run raised no alert.
  if (alert.empty() && !had_report) return std::nullopt;
  // Asked last on purpose: a true answer also stores the new mail time, so asking with nothing to
  // send would use up the interval.
  if (!services.mail_due(s.emailfrequencyinseconds)) return std::nullopt;
  // The report leaves its place for the round: the next run writes anew.
  return MailRound{mail_body(s, alert),
                   had_report ? outbound::MailAttachment(report) : outbound::MailAttachment()};
}

}  // namespace

// Runs with the same port and folder write the same file names, so without this lock one run could
// replace the plot while another is putting it into its PDF.
std::mutex& Clusterreportlock() {
  static std::mutex m;
  return m;
}

// Port 8000 with folder out gives out/scatter_8000.png; with an empty folder the bare name is
// used.
std::string plot_file(const ClusterServices& s) {
  return in_folder(s, "scatter_" + s.port + ".png");
}
std::string alert_report_file(const ClusterServices& s) {
  return in_folder(s, "details_" + s.port + ".pdf");
}
// Written when a run raised no alert. mail_step looks only at the alert report, so this one is not
// mailed.
std::string testing_report_file(const ClusterServices& s) {
  return in_folder(s, "details_" + s.port + "_testing.pdf");
}

// Reads pdfformat as name=value pieces separated by '|', with names matched in any letter case.
// "Title=Weekly|showpdfemaillist=0" sets the title to Weekly and hides the addresses in the
// mailing line. The default title with the company name applies only to an empty pdfformat;
// otherwise a title that is not given keeps its initial value.
ReportTexts report_texts(std::string_view pdfformat, std::string_view companyname,
                         std::string_view sendalertemailsto) {
  ReportTexts t;
  t.mailing_line = "This PDF has been emailed to: " + std::string(sendalertemailsto);
  if (pdfformat.empty()) {
    t.title = "This is a Qelvantic Auto-Generated PDF for Cluster Analysis For " +
              std::string(companyname);
    return t;
  }
  for (const auto& piece : common::split(pdfformat, '|')) {
    const auto parts = common::split(piece, '=');
    // A piece without '=' has no parts[1] to read, so it is skipped.
    if (parts.size() < 2) continue;
    const std::string name = common::ascii_lower(parts[0]);
    if (name == "title")
      t.title = parts[1];
    else if (name == "signature")
      t.signature = parts[1];
    else if (name == "charttitle")
      t.charttitle = parts[1];
    else if (name == "showpdfemaillist" && parts[1] == "0")
      t.mailing_line = "This PDF has been emailed to [undisclosed]";
  }
  return t;
}

// Groups records into distinct points, learns the clusters and renders them as JSON rows. Three
// lists must stay index-aligned for this: placed, points and the guesses of the model.
std::optional<Clustering> cluster_records(const ClusterInput& in, const ClusterSettings& s) {
  Clustering out;
  // The cap also keeps the kLetters lookup below within its 20 letters.
  out.k = std::min(s.numclusters, kMostClusters);
  out.distance = distance_for(s.distancealgo);
  auto km = KMeans::configure(s.iterations, out.k, out.distance);
  if (!km) {
    core::log_error("performclustering Error=" + km.error(), core::LogGate::None,
                    core::Ship::Stream);
    return std::nullopt;
  }
  // Encoding works on a copy, so valueidarr stays aligned with the other input arrays whatever
  // happens to the list passed in.
  std::vector<std::string> codes_of = in.valueidarr;
  const auto hotmap = algoutils::Dohotencode(codes_of);

  // Points: one per distinct (group value, factor code), the last record wins.
  std::map<std::string, std::size_t> clustermap;
  // Keeps the keys in first-seen order; clustermap alone would hand the points to k-means in text
  // order.
  std::vector<std::string> clusterkeys;
  for (std::size_t i = 0; i < in.valuearr.size(); ++i) {
    const double x = common::parse_float64(in.grouparr[i]).value_or(0);
    if (!std::isfinite(x)) continue;
    // The largest finite double prints 309 digits before the point, 313 characters with sign,
    // point and two decimals. Two of those, the underscore and the terminator need 628, so no key
    // is cut short.
    char key[700];
    // Two decimals decide what counts as the same point: group values 1.001 and 1.004 with factor
    // code 3 both give 1.00_3.00.
    std::snprintf(key, sizeof key, "%.2f_%.2f", x,
                  static_cast<double>(hotmap.at(in.valueidarr[i])));
    // The second member is true only for a new key. A repeat replaces the record index but keeps
    // the key's first position: records 0 and 5 with one key leave a single point that shows
    // record 5.
    if (clustermap.insert_or_assign(key, i).second) clusterkeys.emplace_back(key);
  }
  std::vector<Placed> placed;
  std::vector<Point> points;
  // Coordinates are read back from the key, so points carry the rounded values: 1.004 is learnt
  // and reported as 1.
  for (const auto& key : clusterkeys) {
    const auto cut = key.find('_');
    const auto x = common::parse_float64(key.substr(0, cut));
    const auto y = common::parse_float64(key.substr(cut + 1));
    if (!x || !y) continue;
    placed.push_back({key, {*x, *y}, clustermap.at(key)});
    points.push_back({*x, *y});
  }
  if (points.empty()) return std::nullopt;
  if (auto learnt = km->learn(points); !learnt) {
    core::log_error("performclustering Error=" + learnt.error(), core::LogGate::None,
                    core::Ship::Stream);
    return std::nullopt;
  }

  for (std::size_t n = 0; n < km->sizes().size(); ++n) {
    const std::int64_t size = km->sizes()[n];
    out.sizes += (n ? "," : "") + std::to_string(size);
    // The comparison is strict: with a limit of 5, a cluster of 5 stays quiet and a cluster of 6
    // adds its line. Cluster numbers in the text start at 1.
    if (s.alertonclustersize != -1 && size > s.alertonclustersize)
      out.alert += "CLUSTER " + std::to_string(n + 1) + " exceeds " +
                   std::to_string(s.alertonclustersize) + " with a size of " +
                   std::to_string(size) + "; ";
  }
  if (out.sizes.empty()) out.sizes = "-1";

  // Report keys sort by cluster letter, so cluster 1 comes first.
  std::map<std::string, std::size_t> sortfinalmap;
  for (std::size_t j = 0; j < km->guesses().size(); ++j) {
    const int c = km->guesses()[j];
    // The leading letter makes text order follow cluster order: 2 becomes b2_ and 10 becomes j10_,
    // whereas plain 10_ would sort before 2_. Guesses are numbered from 1, hence c - 1.
    sortfinalmap[std::string(1, kLetters[static_cast<std::size_t>(c - 1)]) + std::to_string(c) +
                 "_" + rp::point_text(placed[j].point)] = j;
  }
  if (sortfinalmap.empty()) {
    core::log_warn("performclustering No clusters found.  Try reducing number of clusters.",
                   core::LogGate::Quiet);
    return std::nullopt;
  }
  out.cluster_text = "[";
  for (const auto& [key, j] : sortfinalmap) {
    // Recovers the number between the letter and the underscore: in j10_ the underscore is at 3,
    // so two characters from position 1 give 10.
    const auto cluster = common::parse_whole(key.substr(1, key.find('_') - 1)).value_or(0);
    if (out.cluster_text.size() > 1) out.cluster_text += ",";
    out.cluster_text += cluster_row(cluster, in, placed[j].record, placed[j].point);
  }
  out.cluster_text += "]";
  return out;
}

// Computation on the run's own data comes first, without the lock; the shared files, the send and
// the mail decision follow under it. A failed plot or PDF is logged and the result record is still
// sent.
void performclustering(ClusterInput in, const ClusterSettings& s, const ClusterServices& services) {
  core::log_info("performclustering");
  auto clustered = cluster_records(in, s);
  if (!clustered) return;
  const std::int64_t k = clustered->k;
  const Distance distance = clustered->distance;
  const std::string& sizes = clustered->sizes;
  std::string alert = clustered->alert;
  const std::string& cluster_text = clustered->cluster_text;

  std::vector<double> times = in.unixtimearr;
  const algoutils::TimeWindow window = algoutils::Gettimewindow(times);
  const ReportTexts texts = report_texts(s.pdfformat, s.companyname, s.sendalertemailsto);

  rp::DataQuery query = rp::Dodataquery(cluster_text, s.minimumsubjects);
  if (core::gate_open(core::LogGate::Debug2)) {
    std::string dump;
    for (const auto& [key, list] : query.factor_map) {
      dump += key + ":[";
      for (std::size_t i = 0; i < list.size(); ++i) dump += (i ? " " : "") + list[i];
      dump += "] ";
    }
    core::log_info("performclustering Query map= " + dump, core::LogGate::Debug2);
  }
  const auto sorted = algoutils::SortMapStringInt(query.count_map, 0);
  // Takes column 0 of the first sorted row as the highest count; with no rows it is 0.
  const std::int64_t largest = sorted.empty() || sorted.front().empty()
                                   ? 0
                                   : common::parse_whole(sorted.front().front()).value_or(0);

  std::string clusterdata;
  std::vector<std::vector<double>> xyvalue;
  for (const auto& [factor, row] : query.count_map) {
    clusterdata += (clusterdata.empty() ? "" : ",") + count_row(row);
    // Every row goes into the record, but a row whose column 2 is missing or not a number gets no
    // scatter point. The size test also covers the read of row[0].
    const auto y = row.size() > 2 ? common::parse_float64(row[2]) : std::nullopt;
    if (y) xyvalue.push_back({*y, static_cast<double>(common::parse_whole(row[0]).value_or(0))});
  }

  std::optional<MailRound> mail;
  {
    std::lock_guard report_lock(Clusterreportlock());
    const std::string plot = plot_file(services);
    if (auto drawn = rp::Doscatterplot(xyvalue, s.description, "Factors", "Values", plot); !drawn)
      core::log_error("performclustering Cannot generate graph Error=" + drawn.error());

    // With two or more subjects the share is the highest count over the subjects: 6 of 10 gives
    // 0.6, which passes a 50 percent setting and prints as 60.0. Below two subjects the query's
    // own share is used.
    const double share = query.subjects >= 2
                             ? static_cast<double>(largest) / static_cast<double>(query.subjects)
                             : query.share;
    if (share >= static_cast<double>(s.alertonsubjectpercentage) / 100.0) {
      char line[200];
      std::snprintf(line, sizeof line,
                    "Percentage of subjects, exceeding alert threshold, with high correlated "
                    "factors found: %.1f; ",
                    share * 100);
      alert += line;
    }

    const std::string condition = s.valuecondition.empty() ? "none" : s.valuecondition;
    const std::string algorithm(distance_name(distance));
    rp::GenpdfInput pdf;
    pdf.title = texts.title;
    pdf.description = s.description;
    pdf.maindata = cluster_text;
    pdf.extramess = "Cluster Details: [" + sizes + "], " + algorithm + ", " + s.filterkey +
                    ", Valuecondition: " + condition + ", Subject Percentage Alert: " +
                    two(static_cast<double>(s.alertonsubjectpercentage) / 100.0);
    pdf.sendmess = texts.mailing_line;
    pdf.analysisdescription = s.analysisdescription;
    // Must come after both alert checks, since a non-empty alert text selects the file that
    // mail_step will look for.
    pdf.filename = alert.empty() ? testing_report_file(services) : alert_report_file(services);
    pdf.clusterdata = xyvalue;
    pdf.w1 = window.start_local;
    pdf.w2 = window.end_local;
    pdf.imagefilename = plot;
    pdf.kafkacluster = s.brokers;
    pdf.maintopic = s.topicname;
    pdf.topic = s.preprocesstopic;
    pdf.signature = texts.signature;
    pdf.charttitle = texts.charttitle;
    // Moved, not copied: nothing below may read factor_map again, and the debug dump has to stay
    // above this line.
    pdf.querymap = std::move(query.factor_map);
    pdf.countofsubjects = sorted;
    if (auto printed = rp::Genpdf(pdf); !printed)
      core::log_error("performclustering Cannot generate PDF Error=" + printed.error());

    // One stamp serves the whole record, so the kafkakey inside it equals the key of the Kafka
    // message.
    const Stamp stamp = services.stamp();
    std::string rec =
        "{\"hyperprediction\":\"1\",\"Maintopic\":\"" + record_text(s.topicname) +
        "\",\"Produceto\":\"" + record_text(s.preprocesstopic) +
        "\",\"Topic\":\"streamclusters\",\"Type\":\"External\",\"TimeStamp\":\"" +
        record_text(stamp.timestamp) + "\",\"Unixtime\":" + std::to_string(stamp.unix_nanos) +
        ",\"kafkakey\":\"" + record_text(stamp.key) +
        "\",\"Preprocesstype\":\"Clusters\",\"WindowStartTime\":\"" +
        record_text(window.start_local) + "\",\"WindowEndTime\":\"" +
        record_text(window.end_local) + "\", \"WindowStartUnixTime\":\"" + window.start_unix +
        "\",\"WindowEndUnixTime\":\"" + window.end_unix + "\",\"Description\":\"" +
        record_text(s.description) + "\",\"Identifier\":\"" + record_text(s.identifier) +
        "\",\"ClusterAlgorithm\":\"" + algorithm + "\",\"Numclusters\":" + std::to_string(k) +
        ",\"Clustersize\":[" + sizes + "],\"Iterations\":" + std::to_string(s.iterations) +
        ",\"Valuecondition\":\"" + record_text(condition) + "\",\"Clusterdata\":[" + clusterdata +
        "]}";
    core::log_info("performclustering Writing stream correlation results to Topic=" +
                   s.preprocesstopic);
    core::log_plain(rec, core::LogGate::Debug2);
    const kafka::SendResult sent = services.send(s.enabletls, s.preprocesstopic, stamp.key, rec);
    // The fallback runs inside the lock, so two runs do not write streamclusters.json at the same
    // time.
    if (sent.failed()) {
      core::log_warn(
          "performclustering Your message is likely too big for Kafka - Tarvo will try to write "
          "to local disk.");
      services.write_disk("streamclusters.json", rec);
      core::log_error("performclustering Potentional JSON Integrity issue: JSON maybe too large",
                      core::LogGate::None, core::Ship::Stream);
    }

    // Has to follow the PDF step and precede the unlock: afterwards the next run could overwrite
    // the report before it is moved aside.
    mail = mail_step(s, services, alert);
  }
  if (mail) services.mail_each(s.sendalertemailsto, mail->body, kSubject, std::move(mail->report));
}

}  // namespace tarvo::correlation::clustering
