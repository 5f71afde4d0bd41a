// A stand-in for the KOLP prediction engine on a loopback port, in the test's
// own process. It records every request (path, raw query, headers), and per
// path (and, for /hyperpredict, per algorithm key) it can answer, refuse,
// hang, delay, answer with another status, plain text, an empty body, a JSON
// array, or cut its body short.
//
// /tarvotraining reads the file named in "trainingdatafilepath" (one JSON
// string holding the dataset), fits least squares of the dependent on the
// independents of "RowsAlignedData", writes
// StreamConsumer_topicid<t>_json_.info into its algorithm folder and answers
//   {"DependentVariable":"<dep>","Fieldnames":"<dep>,<indeps>",
//    "Algokey":"StreamConsumer_topicid<t>_json","Algo":"linreg","Deployed":1}
// /hyperpredict answers {"Hyperprediction":<value>}: a constant per algokey,
// else intercept + sum of coefficient x input from "pest" (comma-separated
// values) when "hasconst" is 1; /kolpoptimize {"Optimalvalues":"..","Algokey":".."};
// /tarvoanomalytrainkolp and /tarvoanomalypredictkolp the behaviour's `body`
// as it is, else {"Path":"<path>","Topicid":"<topicid>"}.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace tarvo::test {

// The keys of a raw query in the order sent.
inline std::vector<std::string> keys_of(const std::string& query) {
  std::vector<std::string> keys;
  std::size_t start = 0;
  while (start <= query.size()) {
    const auto amp = query.find('&', start);
    const std::string pair = query.substr(start, amp == std::string::npos ? amp : amp - start);
    keys.push_back(pair.substr(0, pair.find('=')));
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return keys;
}

// A key's raw value in a query, "<none>" when absent.
inline std::string value_in(const std::string& query, const std::string& key) {
  const std::string at = "&" + query + "&";
  const auto p = at.find("&" + key + "=");
  if (p == std::string::npos) return "<none>";
  const auto s = p + key.size() + 2;
  return at.substr(s, at.find('&', s) - s);
}

class KolpStandIn {
 public:
  enum class Mode { answer, status, text, empty, array, hang, cut, no_deployed };
  struct Behaviour {
    Mode mode = Mode::answer;
    int status = 200;                    // Mode::status: with `body` as a JSON reply
    std::string body;                    // Mode::status / text
    std::chrono::milliseconds delay{0};  // before any answer
  };
  struct Received {
    std::string path;
    std::string query;  // raw, as sent
    std::map<std::string, std::string> headers;
    std::string file;     // /tarvotraining: the dataset file's content as read ("" if none)
    int remote_port = 0;  // the client's port: one per connection
  };

  // `algos`: the folder the info files go to.
  explicit KolpStandIn(std::filesystem::path algos = {});
  ~KolpStandIn();
  KolpStandIn(const KolpStandIn&) = delete;
  KolpStandIn& operator=(const KolpStandIn&) = delete;

  int port() const { return port_; }
  static constexpr const char* kHost = "http://127.0.0.1";
  void set(const std::string& path, Behaviour b);
  void set_prediction(const std::string& algokey, double value);
  // /hyperpredict and /kolpoptimize calls naming this algokey behave so,
  // whatever the path's own behaviour.
  void set_for_algokey(const std::string& algokey, Behaviour b);
  std::vector<Received> received() const;
  // Connections requests came on (distinct client ports seen).
  int connections() const;
  // The most requests held at once (from arrival to answer).
  int most_at_once() const;
  // When on, /tarvotraining also produces the model's algorithm-key record to
  // the request's `produceto` on cluster S (partition 0): its reply keys plus
  // "Islogistic" (the request's, as text), "Topicid" (a number) and the other
  // model details the prediction readers take ("Identifier",
  // "Fullpathtomodels", "Minmax", "MachineLearningAlgorithm",
  // "ParameterEstimates", "HasConstantTerm", "Transformtype").
  void produce_algorithm_keys(bool on);

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::filesystem::path algos_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, Behaviour> behaviours_;
  std::map<std::string, double> predictions_;
  std::map<std::string, Behaviour> algokey_behaviours_;
  std::vector<Received> received_;
  bool produce_keys_ = false;
  int in_flight_ = 0;
  int most_at_once_ = 0;
};

}  // namespace tarvo::test
