// The clustering run in-process, with the producer, disk, mailer and seed
// source replaced: points and cluster rows, the result record, alerts, the
// report texts, the failed-send fallback and the mail step under the shared
// alert-mail limit.
#include "correlation/clustering/run.hpp"

#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "algoutils/randomness.hpp"
#include "common/split.hpp"
#include "core/settings.hpp"
#include "json/json.hpp"
#include "outbound/mainemail/alert_mail_limit.hpp"
#include "support/fixtures.hpp"
#include "support/golden.hpp"
#include "support/log_capture.hpp"

namespace cl = tarvo::correlation::clustering;
namespace fs = std::filesystem;
namespace ob = tarvo::outbound;

namespace {

// Appends one record, with one push to each of the eleven lists so that they stay aligned; a new
// list in ClusterInput needs a push here too. The time is given in seconds and stored in
// nanoseconds, and its default is the same moment as the fixed date text below.
void add(cl::ClusterInput& in, const std::string& group, const std::string& factor,
         const std::string& subject, double value, double unix_seconds = 1709288430) {
  in.unixtimearr.push_back(unix_seconds * 1e9);
  in.identifierarr.push_back(subject);
  in.valuearr.push_back(value);
  in.grouparr.push_back(group);
  in.valueidarr.push_back(factor);
  in.msgidarr.push_back("ZEK-1");
  in.datetimearr.push_back("2024-03-01T10:20:30");
  in.latarr.push_back("not-defined");
  in.longarr.push_back("not-defined");
  in.locarr.push_back("n/a");
  in.joinedarr.push_back("not-defined");
}

// Eight distinct points: groups 7 and 8 x factors f1..f4, subjects s1..s4.
cl::ClusterInput eight_points() {
  // The values run from 0.6 to 0.9 with the factor, and the times from 71 to 84 seconds after the
  // base, so the records differ in time as well as in position.
  cl::ClusterInput in;
  for (int g = 7; g <= 8; ++g)
    for (int f = 1; f <= 4; ++f)
      add(in, std::to_string(g), "f" + std::to_string(f), "s" + std::to_string(f), 0.5 + 0.1 * f,
          1709288430 + g * 10 + f);
  return in;
}

// One call of the replaced producer, recorded even when the send is made to fail.
struct Sent {
  std::string topic, key, value;
};

// Runs the clustering in a temporary working folder with its outside services replaced by
// recorders. Tests change settings_, now_ or a single service and then read sent_, disk_, mails_
// and the files left in the folder.
class ClusterRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // Seed, mail limit and clock are process-wide. They are set before the first run, and TearDown
    // undoes them.
    tarvo::algoutils::set_seed_source([] { return 42; });
    ob::reset_alert_mail_limit_for_testing();
    // The clock reads now_ at each call, so a test moves time forward by changing that member. It
    // holds a pointer to this fixture and must be removed before the fixture goes.
    ob::set_alert_clock_for_testing([this] { return now_; });
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // The report needs a font file of this name in the working folder; a system font is copied
    // under that name. MissingFontStillSendsTheResultAndMailsNoReport deletes it to make the
    // report fail.
    fs::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", dir_.path() / "Ubuntu-L.ttf");
    // The port becomes part of the file names, as in scatter_4711.png and details_4711.pdf.
    services_.port = "4711";
    services_.send = [this](std::int64_t, const std::string& topic, const std::string& key,
                            const std::string& value) {
      sent_.push_back({topic, key, value});
      tarvo::kafka::SendResult r;
      // A result left at its defaults, without partition and offset, is what the run takes for a
      // failed send.
      if (fail_send_) return r;
      r.partition = "0";
      r.offset = "5";
      return r;
    };
    // A constant stamp keeps the result record identical between runs, which the golden comparison
    // relies on.
    services_.stamp = [] {
      return tarvo::correlation::Stamp{"2024-03-05 10:05:00", 1709633100000000000,
                                       "ZEK-CLUSTERKEY"};
    };
    services_.write_disk = [this](const std::string& name, const std::string& text) {
      disk_.emplace_back(name, text);
    };
    services_.mail_each = [this](const std::string& to, const std::string& body,
                                 const std::string& subject, ob::MailAttachment report) {
      // Whether the file exists is noted during the call, because the report is removed once the
      // round is over and could not be checked afterwards.
      const std::string attachment = report.path();
      mails_.push_back({to, subject, attachment, body, fs::exists(attachment)});
    };
    // The due check and the mark are made inside one with_alert_mail_limit call. Split into two
    // calls, two runs could both find the mail due before either had marked it.
    services_.mail_due = [](std::int64_t frequency) {
      return ob::with_alert_mail_limit([&](ob::AlertMailGate& gate) {
        if (!gate.due(frequency)) return false;
        gate.mark_sent();
        return true;
      });
    };
    settings_.topicname = "pairs";
    settings_.preprocesstopic = "clusters";
    settings_.numclusters = 2;
    // The comma-separated list is handed to mail_each as one text, so a round counts as one entry
    // in mails_, not one per address.
    settings_.sendalertemailsto = "a@example.test,b@example.test";
    settings_.emailfrequencyinseconds = 60;
    settings_.description = "pumps";
  }
  void TearDown() override {
    tarvo::algoutils::set_seed_source(nullptr);
    ob::set_alert_clock_for_testing({});
    ob::reset_alert_mail_limit_for_testing();
    ::unsetenv("TZ");
    ::tzset();
  }
  std::string member(const std::string& record, const char* key) {
    auto doc = tarvo::json::parse(record, tarvo::json::Numbers::exact_integers);
    if (!doc || !doc->contains(key)) return "<none>";
    const auto& v = (*doc)[key];
    return v.is_string() ? v.get<std::string>() : v.dump();
  }

  struct MailCall {
    std::string to, subject, attachment, body;
    bool attachment_existed;
  };
  // dir_ must stand before cwd_, which is built from its path. Members are destroyed in reverse,
  // so the working folder is restored before the temporary one is deleted.
  tarvo::test::TempDir dir_;
  tarvo::test::ScopedCwd cwd_{dir_.path()};
  std::chrono::system_clock::time_point now_ =
      std::chrono::system_clock::time_point(std::chrono::seconds(1765000000));
  cl::ClusterServices services_;
  cl::ClusterSettings settings_;
  std::vector<Sent> sent_;
  std::vector<std::pair<std::string, std::string>> disk_;
  std::vector<MailCall> mails_;
  bool fail_send_ = false;
};

}  // namespace

TEST_F(ClusterRun, ResultRecordFilesAndMail) {
  cl::performclustering(eight_points(), settings_, services_);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].topic, "clusters");
  EXPECT_EQ(sent_[0].key, "ZEK-CLUSTERKEY");
  const std::string& rec = sent_[0].value;
  ASSERT_TRUE(tarvo::json::is_valid(rec)) << rec;
  // The golden file covers the whole record; the checks below name single members so that a
  // failure points at one of them.
  EXPECT_TRUE(tarvo::test::matches_golden("correlation", "cluster_result.json", rec));
  // Searched in the raw text because the space after the comma is part of the expected output and
  // would be lost by parsing.
  EXPECT_NE(rec.find("\", \"WindowStartUnixTime\":\""), std::string::npos);
  EXPECT_EQ(member(rec, "Numclusters"), "2");
  EXPECT_EQ(member(rec, "ClusterAlgorithm"), "EuclideanDistance");
  EXPECT_EQ(member(rec, "Valuecondition"), "none");
  EXPECT_TRUE(fs::exists("scatter_4711.png"));
  // The _testing report belongs to runs without an alert. This run raised one, so it writes
  // details_4711.pdf instead.
  EXPECT_FALSE(fs::exists("details_4711_testing.pdf"));
  // Every cluster raises the size alert at the default 0: one mail round,
  // the alert report attached, then removed.
  ASSERT_EQ(mails_.size(), 1u);
  EXPECT_EQ(mails_[0].to, "a@example.test,b@example.test");
  EXPECT_EQ(mails_[0].subject, "[PELMA-QEL AUTO-Generated] Cluster Analysis Trend Found");
  // The round mails the report moved aside under its own name.
  EXPECT_EQ(fs::path(mails_[0].attachment).filename(), "details_4711.pdf");
  EXPECT_TRUE(mails_[0].attachment_existed);
  EXPECT_NE(mails_[0].body.find("CLUSTER 1 exceeds 0 with a size of "), std::string::npos);
  EXPECT_FALSE(fs::exists("details_4711.pdf"));
  EXPECT_FALSE(fs::exists(mails_[0].attachment));
  // The folder made for the moved report has to disappear with it, or one would be left behind per
  // mail round.
  EXPECT_FALSE(fs::exists(fs::path(mails_[0].attachment).parent_path()));

  // Within the 60 s nothing is mailed and the report stays; later it goes.
  now_ += std::chrono::seconds(30);
  cl::performclustering(eight_points(), settings_, services_);
  EXPECT_EQ(mails_.size(), 1u);
  EXPECT_TRUE(fs::exists("details_4711.pdf"));
  // Now 61 seconds after the first mail, just past the limit of 60.
  now_ += std::chrono::seconds(31);
  settings_.alertonclustersize = -1;
  settings_.alertonsubjectpercentage = 1000;  // no alert of its own: the held report is due
  cl::performclustering(eight_points(), settings_, services_);
  ASSERT_EQ(mails_.size(), 2u);
  EXPECT_TRUE(mails_[1].attachment_existed);
  EXPECT_FALSE(fs::exists("details_4711.pdf"));
  // The _testing file shows that this run raised no alert itself, so the second mail can only have
  // carried the report held back by the run before.
  EXPECT_TRUE(fs::exists("details_4711_testing.pdf"));
  // No alert and no held report: no mail.
  now_ += std::chrono::seconds(100);
  cl::performclustering(eight_points(), settings_, services_);
  EXPECT_EQ(mails_.size(), 2u);
}

// The round is mailed with neither the report lock nor the mail lock held:
// a slow mail server holds back no other cluster run or search mail.
TEST_F(ClusterRun, TheMailRoundRunsOutsideTheLocks) {
  // Each entry holds two flags from one round: report lock free, mail lock free.
  std::vector<std::pair<bool, bool>> free_during_round;
  // This callback starts another clustering run from within the mail round. The recursion ends
  // there: the clock stands still, so the inner run is within the 60 seconds and mails nothing.
  services_.mail_each = [&](const std::string&, const std::string&, const std::string&,
                            ob::MailAttachment report) {
    const std::string attachment = report.path();
    // Another thread, as a concurrent run would be (a mutex's owner may not try it).
    free_during_round.push_back(
        std::async(std::launch::async, [] {
          std::unique_lock report(cl::Clusterreportlock(), std::try_to_lock);
          std::unique_lock mail(ob::Clusterlastemaillock(), std::try_to_lock);
          return std::make_pair(report.owns_lock(), mail.owns_lock());
        }).get());
    EXPECT_TRUE(fs::exists(attachment));
    // The next run may write its report meanwhile.
    cl::performclustering(eight_points(), settings_, services_);
    // The inner run has put a new report under the usual name while the attachment of the outer
    // round still exists. That works because the outer report was moved aside before mailing.
    EXPECT_TRUE(fs::exists("details_4711.pdf"));
    EXPECT_TRUE(fs::exists(attachment));
  };
  cl::performclustering(eight_points(), settings_, services_);
  // Exactly one entry is expected: one round, with both locks free during it.
  EXPECT_EQ(free_during_round, (std::vector<std::pair<bool, bool>>{{true, true}}));
}

TEST_F(ClusterRun, AnotherAlertMailHoldsBackTheClusterMail) {
  // Marks a mail as sent at the current now_, so zero seconds have passed when the run asks and
  // the 60-second limit refuses. The alert report stays on disk for a later round.
  ob::with_alert_mail_limit([](ob::AlertMailGate& g) { g.mark_sent(); });  // a search mail now
  cl::performclustering(eight_points(), settings_, services_);
  EXPECT_TRUE(mails_.empty());
  EXPECT_TRUE(fs::exists("details_4711.pdf"));
}

TEST_F(ClusterRun, ClusterRowsWritePlacedGroupsAndTheLaterRecord) {
  cl::ClusterInput in = eight_points();
  // A group that is not a number is placed at x 0, whereas text that reads as NaN or infinity
  // drops the record, since such a point cannot be clustered. The last record falls on the point
  // (7, 1) of the first and takes its place.
  add(in, "abc", "f1", "late", 0.9);     // placed at x 0
  add(in, "NaN", "f1", "gone", 0.9);     // dropped
  add(in, "inf", "f1", "gone", 0.9);     // dropped
  add(in, "7", "f1", "s1-later", 0.33);  // same point as the first record
  const auto c = cl::cluster_records(in, settings_);
  ASSERT_TRUE(c);
  auto doc = tarvo::json::parse(c->cluster_text);
  ASSERT_TRUE(doc && doc->is_array()) << c->cluster_text;
  // Eight original points plus the one at x 0; the dropped and the replacing records add none.
  EXPECT_EQ(doc->size(), 9u);
  EXPECT_EQ(c->cluster_text.find("gone"), std::string::npos);
  EXPECT_EQ(c->cluster_text.find("\"Subject\":\"s1\",\"Factor\":\"f1\",\"Topicid\":7,"),
            std::string::npos);
  // Valuex is the group number and Valuey the code of the factor, where f1 is 1. The 0.33 shows
  // that the value comes from the later record too, not just the subject.
  EXPECT_NE(c->cluster_text.find("\"Subject\":\"s1-later\",\"Factor\":\"f1\",\"Topicid\":7,"
                                 "\"Datetime\":\"2024-03-01T10:20:30\",\"Valuex\":7,\"Valuey\":1,"
                                 "\"Correlation\":0.33,"),
            std::string::npos);
  EXPECT_NE(c->cluster_text.find("\"Subject\":\"late\",\"Factor\":\"f1\",\"Topicid\":0,"),
            std::string::npos);
  EXPECT_NE(c->cluster_text.find("\"Valuex\":0,"), std::string::npos);
  // Rows come cluster by cluster.
  std::int64_t last = 0;
  for (const auto& row : *doc) {
    // Cluster numbers may repeat or rise but not fall from row to row, which keeps the rows of a
    // cluster together.
    EXPECT_GE(row["Cluster"].get<std::int64_t>(), last);
    last = row["Cluster"].get<std::int64_t>();
  }
}

TEST_F(ClusterRun, FactorCodesAndEscapedTexts) {
  cl::ClusterInput in;
  // Factor b comes first in the input yet gets code 2 while a gets 1: codes follow the sorted
  // names, not the order of arrival. The subjects hold a quote, a backslash and a control
  // character, which must be escaped for the text to parse.
  add(in, "1", "b", "x\"y", 0.5);
  add(in, "2", "a", "back\\slash", 0.5);
  add(in, "3", "b", "ctl\x01", 0.5);
  const auto c = cl::cluster_records(in, settings_);
  ASSERT_TRUE(c);
  auto doc = tarvo::json::parse(c->cluster_text);
  ASSERT_TRUE(doc) << c->cluster_text;
  for (const auto& row : *doc)
    EXPECT_EQ(row["Valuey"].get<int>(), row["Factor"].get<std::string>() == "a" ? 1 : 2);
}

TEST_F(ClusterRun, SettingsTable) {
  tarvo::test::LogCapture log;
  cl::ClusterInput twenty;
  // 25 distinct points along x, more than the largest k, so the cap of 20 is what limits the
  // result and not a lack of points.
  for (int i = 0; i < 25; ++i) add(twenty, std::to_string(i * 3), "f", "s", 0.5);
  settings_.numclusters = 50;
  auto c = cl::cluster_records(twenty, settings_);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->k, 20);
  // Both settings are wrong at first, and the iterations error is the one logged. After iterations
  // is put right, the cluster count is reported.
  settings_.numclusters = 1;
  settings_.iterations = 0;
  EXPECT_FALSE(cl::cluster_records(twenty, settings_));
  EXPECT_TRUE(
      log.contains("ERROR [performclustering Error=Number of iterations cannot be less than 1]"));
  settings_.iterations = 10;
  EXPECT_FALSE(cl::cluster_records(twenty, settings_));
  EXPECT_TRUE(
      log.contains("ERROR [performclustering Error=Number of clusters cannot be less than 2]"));
  cl::ClusterInput three;
  // Three distinct points for four clusters: the run gives no result and logs a warning, not an
  // error.
  for (int i = 0; i < 3; ++i) add(three, std::to_string(i), "f", "s", 0.5);
  settings_.numclusters = 4;
  EXPECT_FALSE(cl::cluster_records(three, settings_));
  EXPECT_TRUE(log.contains(
      "WARN [performclustering No clusters found.  Try reducing number of clusters.]"));

  settings_.numclusters = 2;
  for (auto [algo, name] :
       {std::pair{1, "EuclideanDistance"}, std::pair{2, "EuclideanDistanceSquared"},
        std::pair{0, "EuclideanDistanceSquared"}}) {
    settings_.distancealgo = algo;
    // Emptied for each distance code so that sent_ holds the record of this run alone.
    sent_.clear();
    cl::performclustering(eight_points(), settings_, services_);
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(member(sent_[0].value, "ClusterAlgorithm"), name);
  }
  // Size alerts: one sentence per cluster larger than the limit; -1 none.
  for (std::int64_t limit : {0, -1, 3, 5, 8}) {
    settings_.alertonclustersize = limit;
    c = cl::cluster_records(eight_points(), settings_);
    ASSERT_TRUE(c);
    std::size_t want = 0;
    // c->sizes is a comma-separated text. The expected count is worked out from it, so the test
    // holds whichever way the eight points are divided. -1 needs its own check, as any size is
    // greater than -1.
    for (const auto& size : tarvo::common::split(c->sizes, ','))
      if (limit != -1 && std::stoll(size) > limit) ++want;
    std::size_t found = 0;
    // Counts the sentences by their opening word; starting the next search at p + 1 keeps it from
    // finding the same one again.
    for (auto p = c->alert.find("CLUSTER "); p != std::string::npos;
         p = c->alert.find("CLUSTER ", p + 1))
      ++found;
    EXPECT_EQ(found, want) << limit << " sizes " << c->sizes;
    if (limit == 0) {
      EXPECT_EQ(found, 2u);
    }
    // Two clusters share eight points, so neither can hold more than 8 and the alert text stays
    // empty.
    if (limit == 8) {
      EXPECT_EQ(c->alert, "");
    }
  }
}

TEST_F(ClusterRun, ReportTextsFromPdfformat) {
  // An empty format gives the default title with the company name and shows the addresses.
  auto t = cl::report_texts("", "Acme", "a@x.y");
  EXPECT_EQ(t.title, "This is a Qelvantic Auto-Generated PDF for Cluster Analysis For Acme");
  EXPECT_EQ(t.mailing_line, "This PDF has been emailed to: a@x.y");
  // The format is a list of key=value pairs separated by "|". showpdfemaillist=0 hides the
  // addresses in the mailing line.
  t = cl::report_texts("Title=Weekly|showpdfemaillist=0", "Acme", "a@x.y");
  EXPECT_EQ(t.title, "Weekly");
  EXPECT_EQ(t.mailing_line, "This PDF has been emailed to [undisclosed]");
  t = cl::report_texts("signature=Ops team", "Acme", "a@x.y");
  // Once a format is given, a title missing from it stays empty; the default title is not filled
  // in.
  EXPECT_EQ(t.title, "");
  EXPECT_EQ(t.signature, "Ops team");
  // Pieces without "=" or without a key are passed over, and a value ends at its second "=", so
  // "Trend=x" is read as "Trend".
  t = cl::report_texts("junk|=|charttitle=Trend=x|showpdfemaillist=1", "Acme", "a@x.y");
  EXPECT_EQ(t.title, "");
  EXPECT_EQ(t.charttitle, "Trend");
  EXPECT_EQ(t.mailing_line, "This PDF has been emailed to: a@x.y");
}

TEST_F(ClusterRun, FailedSendGoesToDiskAndTheMailStillRuns) {
  tarvo::test::LogCapture log;
  fail_send_ = true;
  cl::performclustering(eight_points(), settings_, services_);
  ASSERT_EQ(disk_.size(), 1u);
  EXPECT_EQ(disk_[0].first, "streamclusters.json");
  // The disk copy must equal the text handed to the producer. The stub records the message before
  // it reports failure, so sent_ holds it here too.
  EXPECT_EQ(disk_[0].second, sent_.at(0).value);
  EXPECT_TRUE(log.contains("WARN [performclustering Your message is likely too big for Kafka"));
  EXPECT_TRUE(log.contains(
      "ERROR [performclustering Potentional JSON Integrity issue: JSON maybe too large]"));
  EXPECT_EQ(mails_.size(), 1u);
}

TEST_F(ClusterRun, MissingFontStillSendsTheResultAndMailsNoReport) {
  fs::remove("Ubuntu-L.ttf");
  tarvo::test::LogCapture log;
  cl::performclustering(eight_points(), settings_, services_);
  EXPECT_TRUE(log.contains("ERROR [performclustering Cannot generate PDF Error="));
  EXPECT_EQ(sent_.size(), 1u);
  // The alert is still mailed, with an empty attachment path in place of the report.
  ASSERT_EQ(mails_.size(), 1u);
  EXPECT_EQ(mails_[0].attachment, "");  // no half report
  EXPECT_FALSE(fs::exists("details_4711.pdf"));
}

TEST_F(ClusterRun, UnwritableFolderLogsAndStillSendsAndMails) {
  // A folder that does not exist makes the graph and the report fail separately. Each logs its own
  // error, and neither stops the send or the mail.
  services_.folder = (dir_.path() / "no" / "such").string();
  tarvo::test::LogCapture log;
  cl::performclustering(eight_points(), settings_, services_);
  EXPECT_TRUE(log.contains("ERROR [performclustering Cannot generate graph Error="));
  EXPECT_TRUE(log.contains("ERROR [performclustering Cannot generate PDF Error="));
  EXPECT_EQ(sent_.size(), 1u);
  ASSERT_EQ(mails_.size(), 1u);
  EXPECT_EQ(mails_[0].attachment, "");
}

TEST_F(ClusterRun, TwentyThousandRecords) {
  cl::ClusterInput in;
  // i % 200 and i / 200 pair up differently for each i, giving 200 groups by 100 factors and so
  // 20000 distinct points.
  for (int i = 0; i < 20000; ++i)
    add(in, std::to_string(i % 200), "f" + std::to_string(i / 200), "s" + std::to_string(i % 37),
        (i % 100) / 100.0);
  // Both alerts are switched off, so the run must write the _testing report and send no mail.
  settings_.alertonclustersize = -1;
  settings_.alertonsubjectpercentage = 1000;
  cl::performclustering(std::move(in), settings_, services_);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_TRUE(tarvo::json::is_valid(sent_[0].value));
  EXPECT_EQ(member(sent_[0].value, "Numclusters"), "2");
  EXPECT_TRUE(fs::exists("details_4711_testing.pdf"));
  EXPECT_TRUE(mails_.empty());
}
