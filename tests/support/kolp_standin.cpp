/*
 * Runs a local HTTP server that answers engine requests for tests, fits a real regression for
 * training requests and records what it received. One handler serves the GET requests: it picks a
 * configured behaviour, builds the usual body for the path, records the request and lets the mode
 * decide what is sent. Tests call the setters and getters while server threads run the handler, so
 * the maps, records, counters and flags they share are guarded by one mutex. The constructor waits
 * until the server is running; the destructor wakes hanging handlers before it stops the server
 * and joins its thread.
 */
#include "support/kolp_standin.hpp"

#include <httplib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "support/kafka_util.hpp"

namespace tarvo::test {

namespace {

using Json = nlohmann::json;

// Least squares with an intercept by the normal equations (a handful of
// variables: Gaussian elimination with partial pivoting is plenty).
std::vector<double> least_squares(const std::vector<double>& y,
                                  const std::vector<std::vector<double>>& x) {
  // One unknown per variable plus the intercept, which comes first in the result. For y = 3, 5, 7
  // and x = 1, 2, 3 the rows become 3 6 | 15 and 6 14 | 34, which solve to intercept 1 and slope
  // 2.
  const std::size_t k = x.size() + 1;
  const std::size_t n = y.size();
  std::vector<std::vector<double>> a(k, std::vector<double>(k + 1, 0.0));
  for (std::size_t r = 0; r < n; ++r) {
    std::vector<double> row(k, 1.0);
    // The number of rows follows y: a shorter column is filled up with zeros and the excess of a
    // longer one is ignored.
    for (std::size_t j = 0; j + 1 < k; ++j) row[j + 1] = r < x[j].size() ? x[j][r] : 0.0;
    for (std::size_t i = 0; i < k; ++i) {
      for (std::size_t j = 0; j < k; ++j) a[i][j] += row[i] * row[j];
      a[i][k] += row[i] * y[r];
    }
  }
  for (std::size_t c = 0; c < k; ++c) {
    std::size_t p = c;
    for (std::size_t r = c + 1; r < k; ++r) {
      if (std::fabs(a[r][c]) > std::fabs(a[p][c])) p = r;
    }
    std::swap(a[c], a[p]);
    // A pivot near zero means the column adds nothing new, such as a constant variable beside the
    // intercept. It is skipped here and gets coefficient 0 below, which avoids dividing by almost
    // nothing.
    if (std::fabs(a[c][c]) < 1e-12) continue;
    // Clears the column above the pivot as well as below it, so no back substitution is needed and
    // a coefficient is just the right-hand side over the diagonal.
    for (std::size_t r = 0; r < k; ++r) {
      if (r == c) continue;
      const double f = a[r][c] / a[c][c];
      for (std::size_t j = c; j <= k; ++j) a[r][j] -= f * a[c][j];
    }
  }
  std::vector<double> beta(k, 0.0);
  for (std::size_t i = 0; i < k; ++i)
    beta[i] = std::fabs(a[i][i]) < 1e-12 ? 0.0 : a[i][k] / a[i][i];
  return beta;
}

// Returns the query as it was sent, still encoded and without the '?': "/p?a=1" gives "a=1", and a
// target without one gives an empty string.
std::string query_of(const std::string& target) {
  const auto q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

}  // namespace

KolpStandIn::KolpStandIn(std::filesystem::path algos) : algos_(std::move(algos)) {
  server_ = std::make_unique<httplib::Server>();
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    Received got;
    got.path = req.path;
    got.query = query_of(req.target);
    got.remote_port = req.remote_port;
    for (const auto& [k, v] : req.headers) got.headers[k] = v;
    Behaviour b;
    {
      // The behaviour is copied under the lock, so a later set() does not affect this request and
      // the slow work below does not hold up others.
      std::lock_guard lock(mu_);
      auto it = behaviours_.find(req.path);
      if (it != behaviours_.end()) b = it->second;
      // A behaviour set for the algokey wins over the one for the path, except in training
      // requests, which use the path's alone.
      if (req.path != "/tarvotraining") {
        auto own = algokey_behaviours_.find(req.get_param_value("algokey"));
        if (own != algokey_behaviours_.end()) b = own->second;
      }
    }
    std::string body;
    if (req.path == "/tarvotraining") {
      const std::string file = req.get_param_value("trainingdatafilepath");
      std::ifstream in(file);
      std::stringstream ss;
      // An unreadable file leaves the text empty; the parse below then throws and the request is
      // still answered.
      ss << in.rdbuf();
      got.file = ss.str();
      const std::string t = req.get_param_value("topicid");
      std::string dep, fields, estimates;
      try {
        // Parsed twice because the file holds a JSON string whose content is itself the JSON text
        // of the dataset.
        const Json dataset = Json::parse(Json::parse(got.file).get<std::string>());
        const auto& td = dataset.at("RowsAlignedData").at(0).at("TrainingData");
        std::vector<double> y = td.at(0).at("Values").get<std::vector<double>>();
        // The first entry is the dependent variable and the rest are independent. `fields` lists
        // the names in that order, matching the coefficients, where the intercept takes the first
        // place.
        dep = td.at(0).value("Dependentvariable", "");
        fields = dep;
        std::vector<std::vector<double>> x;
        for (std::size_t i = 1; i < td.size(); ++i) {
          fields += "," + td.at(i).value("Independentvariable", "");
          x.push_back(td.at(i).at("Values").get<std::vector<double>>());
        }
        const auto beta = least_squares(y, x);
        for (std::size_t i = 0; i < beta.size(); ++i)
          estimates += (i ? "," : "") + Json(beta[i]).dump();
        if (!algos_.empty()) {
          // The temporary stream is closed at the end of this statement, so the file is complete
          // before the reply goes out.
          std::ofstream(algos_ / ("StreamConsumer_topicid" + t + "_json_.info"))
              << Json{{"Coefficients", beta}, {"Fieldnames", fields}}.dump();
        }
      } catch (const std::exception&) {
        // No readable dataset (topic id -999, or a file that is not one):
        // the answer names no variables.
      }
      Json reply = {{"DependentVariable", dep},
                    {"Fieldnames", fields},
                    {"Algokey", "StreamConsumer_topicid" + t + "_json"},
                    {"Algo", "linreg"}};
      // This mode changes only the body; the switch below then sends it through its default case.
      if (b.mode != Mode::no_deployed) reply["Deployed"] = 1;
      body = reply.dump();
      bool produce = false;
      {
        // The flag is copied so that the lock is not held while produce() waits for the broker.
        std::lock_guard lock(mu_);
        produce = produce_keys_;
      }
      const std::string produceto = req.get_param_value("produceto");
      if (produce && !produceto.empty()) {
        // The record the engine leaves for the prediction readers.
        Json record = reply;
        const std::string islogistic = req.get_param_value("islogistic");
        record["Islogistic"] = islogistic;
        // Stored as a number, unlike the request's text; a topic id that is empty or not numeric
        // becomes 0.
        record["Topicid"] = std::strtoll(t.c_str(), nullptr, 10);
        record["Identifier"] = req.get_param_value("identifier");
        record["Fullpathtomodels"] = "./models";
        record["Minmax"] = "";
        record["MachineLearningAlgorithm"] =
            islogistic == "1" ? "Logistic Regression" : "Linear Regression";
        record["ParameterEstimates"] = estimates;
        record["HasConstantTerm"] = 1;
        record["Transformtype"] = req.get_param_value("transformtype");
        try {
          (void)streams::testutil::produce(produceto, 0, {record.dump()});
        } catch (const std::exception&) {
          // No such topic: the engine leaves no record, as a real one would fail.
        }
      }
    } else if (req.path == "/hyperpredict") {
      const std::string key = req.get_param_value("algokey");
      double value = 0;
      // This lock ends with the branch, which it must, as the mutex is taken again below. A key
      // with no prediction set answers 0.
      std::lock_guard lock(mu_);
      auto it = predictions_.find(key);
      if (it != predictions_.end()) value = it->second;
      body = Json{{"Hyperprediction", value}}.dump();
    } else if (req.path == "/kolpoptimize") {
      body = Json{{"Optimalvalues", "1.5,2.5"}, {"Algokey", req.get_param_value("algokey")}}.dump();
    } else if (req.path == "/tarvoanomalytrainkolp" || req.path == "/tarvoanomalypredictkolp") {
      // The configured body as it is (tests put "%" and "%s" in it), else a
      // small answer naming the path and topic id.
      body = !b.body.empty()
                 ? b.body
                 : Json{{"Path", req.path}, {"Topicid", req.get_param_value("topicid")}}.dump();
    }
    {
      // Recorded before the delay and the mode take effect, so a test can see a request that is
      // still waiting or hanging.
      std::lock_guard lock(mu_);
      received_.push_back(std::move(got));
      most_at_once_ = std::max(most_at_once_, ++in_flight_);
    }
    // Lowers the count on whichever return is taken below. It is declared outside the switch, so
    // the lock of the hang case is released before this destructor takes the same mutex.
    struct Leaving {
      KolpStandIn* self;
      ~Leaving() {
        std::lock_guard lock(self->mu_);
        --self->in_flight_;
      }
    } leaving{this};
    if (b.delay.count() > 0) std::this_thread::sleep_for(b.delay);
    switch (b.mode) {
      case Mode::hang: {
        std::unique_lock lock(mu_);
        // Waiting releases the mutex, so other requests go on. It ends when the destructor sets
        // the flag or after 60 seconds, and then answers 503.
        cv_.wait_for(lock, std::chrono::seconds(60), [&] { return stopping_; });
        res.status = 503;
        return;
      }
      case Mode::status:
        res.status = b.status;
        res.set_content(b.body, "application/json");
        return;
      case Mode::text:
        res.set_content(b.body.empty() ? "engine is warming up" : b.body, "text/plain");
        return;
      case Mode::empty:
        res.set_content("", "application/json");
        return;
      case Mode::array:
        res.set_content("[" + body + "]", "application/json");
        return;
      case Mode::cut: {
        // The provider runs after this handler has returned, so the shared pointer keeps the text
        // alive.
        auto whole = std::make_shared<std::string>(body);
        res.set_content_provider(whole->size(), "application/json",
                                 [whole](size_t offset, size_t, httplib::DataSink& sink) {
                                   // The full length is announced but half is sent; returning
                                   // false on the second call breaks off the transfer. Of a
                                   // 20-byte body the client gets 10 bytes and then a closed
                                   // connection.
                                   if (offset > 0) return false;
                                   sink.write(whole->data(), whole->size() / 2);
                                   return true;
                                 });
        return;
      }
      default:
        res.set_content(body, "application/json");
    }
  });
  server_->set_keep_alive_timeout(1);
  // Bound before the thread starts, so the port is known without waiting for it.
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Polls for up to ten seconds (2000 times 5 ms), so that a test does not send its first request
  // before the server accepts it.
  for (int i = 0; i < 2000 && !server_->is_running(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!server_->is_running()) throw std::runtime_error("engine stand-in did not start");
}

// The peak of requests inside the handler at one time, delays and hangs included; it does not fall
// when they finish.
int KolpStandIn::most_at_once() const {
  std::lock_guard lock(mu_);
  return most_at_once_;
}

KolpStandIn::~KolpStandIn() {
  {
    std::lock_guard lock(mu_);
    // Set under the mutex so that a handler about to wait cannot miss both the flag and the
    // notification. Without the wake-up, join() could last until the 60 seconds of a hanging
    // request are over.
    stopping_ = true;
  }
  cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

// Replaces an earlier behaviour for the path and applies to requests that have not yet looked
// theirs up.
void KolpStandIn::set(const std::string& path, Behaviour b) {
  std::lock_guard lock(mu_);
  behaviours_[path] = std::move(b);
}

void KolpStandIn::set_prediction(const std::string& algokey, double value) {
  std::lock_guard lock(mu_);
  predictions_[algokey] = value;
}

void KolpStandIn::set_for_algokey(const std::string& algokey, Behaviour b) {
  std::lock_guard lock(mu_);
  algokey_behaviours_[algokey] = std::move(b);
}

// Counts distinct client ports: requests sent over one kept-alive connection share a port and
// count once.
int KolpStandIn::connections() const {
  std::lock_guard lock(mu_);
  std::set<int> ports;
  for (const auto& r : received_) ports.insert(r.remote_port);
  return static_cast<int>(ports.size());
}

void KolpStandIn::produce_algorithm_keys(bool on) {
  std::lock_guard lock(mu_);
  produce_keys_ = on;
}

// Returns a copy, because server threads may append to the list while the caller reads it.
std::vector<KolpStandIn::Received> KolpStandIn::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

}  // namespace tarvo::test
