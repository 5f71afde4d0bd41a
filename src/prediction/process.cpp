#include "prediction/process.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "algoutils/stats.hpp"
#include "common/number_text.hpp"
#include "core/bounded_run.hpp"
#include "core/gentoken/gentoken.hpp"
#include "core/logline.hpp"
#include "json/json.hpp"
#include "kafka/kafkaproducer/kafkaproducer.hpp"
#include "outbound/kolp/kolp.hpp"
#include "prediction/input_rows.hpp"
#include "prediction/model_details.hpp"
#include "prediction/predict.hpp"
#include "prediction/predictsend.hpp"
#include "prediction/replies.hpp"

namespace tarvo::prediction {

namespace {

constexpr std::string_view kFn = "processpredictionsandsend";

// A record's "Hyperprediction" as a number; 0 when it has none that reads.
double hyperprediction(const std::string& record) {
  const auto doc = json::parse(record);
  if (!doc || !doc->is_object()) return 0;
  const auto it = doc->find("Hyperprediction");
  if (it == doc->end()) return 0;
  std::string text;
  if (it->is_string()) {
    text = it->get<std::string>();
  } else if (it->is_number()) {
    return it->get<double>();
  }
  return common::parse_float64(text).value_or(0);
}

std::string five_decimals(double v) {
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.5f", v);
  return buf;
}

std::string with_members(const std::string& record, const std::string& members) {
  return record.substr(0, record.size() - 1) + members + "}";
}

}  // namespace

std::vector<std::string> combine_predictions(const std::map<std::int64_t, std::string>& results,
                                             std::string_view processtype) {
  if (results.empty()) return {};
  std::vector<std::pair<std::int64_t, double>> values;
  std::string tids;
  for (const auto& [id, record] : results) {
    values.emplace_back(id, hyperprediction(record));
    if (!tids.empty()) tids += ',';
    tids += std::to_string(id);
  }
  const std::string tail =
      ",\"Tids\":\"" + tids + "\",\"Tidcount\":" + std::to_string(results.size());
  const auto pick = [&](std::string_view name, std::int64_t id) {
    return std::vector<std::string>{
        with_members(results.at(id), ",\"Processtype\":\"" + std::string(name) + "\"" + tail)};
  };
  // Walks in ascending topic id with strict comparisons, so ties go to the smallest id.
  if (processtype == "max" || processtype == "min") {
    const bool max = processtype == "max";
    auto best = values.front();
    for (const auto& v : values)
      if (max ? v.second > best.second : v.second < best.second) best = v;
    return pick(max ? "Max" : "Min", best.first);
  }
  if (processtype == "median") {
    auto sorted = values;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.second < b.second; });
    return pick("Median", sorted[sorted.size() / 2].first);
  }
  if (processtype == "avg" || processtype == "trend") {
    std::vector<double> xs;
    for (const auto& v : values) xs.push_back(v.second);
    double calculated = -999;
    if (processtype == "avg") {
      double sum = 0;
      for (double x : xs) sum += x;
      calculated = sum / static_cast<double>(xs.size());
    } else if (xs.size() > 5) {
      calculated = algoutils::Linreg(xs);
    }
    const std::string name = processtype == "avg" ? "Avg" : "Trend";
    return {with_members(
        results.begin()->second,
        ",\"Processtype\":\"" + name + "\",\"Calculated\":" + five_decimals(calculated) + tail)};
  }
  if (processtype == "all") {
    std::vector<std::string> out;
    for (const auto& [id, record] : results)
      out.push_back(with_members(record, ",\"Processtype\":\"All\""));
    return out;
  }
  return {};
}

void processpredictionsandsend(const std::map<std::int64_t, std::string>& thepredictions,
                               std::string_view processtype, std::int64_t enabletls,
                               const std::string& produceto) {
  core::log_info(kFn);
  const auto texts = combine_predictions(thepredictions, processtype);
  if (texts.empty()) {
    core::log_error(std::string(kFn) + ": Processed JSON is empty");
    return;
  }
  const auto producer = kafka::request_producer(static_cast<int>(enabletls));
  for (const auto& text : texts) {
    const auto sent =
        kafka::Startproducerfast(producer, produceto, text, core::GenerateRandomStringConsumer(30));
    if (sent.failed()) {
      core::log_error(std::string(kFn) + ": " +
                          (sent.error.empty() ? std::string(replies::kNoProducer) : sent.error),
                      core::LogGate::None, core::Ship::Stream);
    } else {
      core::log_info(std::string(kFn) + ": Success writing processed predictions: " + text,
                     core::LogGate::None);
    }
  }
}

std::vector<std::string> run_prediction_process(training::KafkaCreateTrainingData& r) {
  std::vector<std::string> errors;
  const std::string cluster = prediction_cluster(r);
  if (r.maxrows < 0) r.maxrows = 0;
  std::string processtype = r.processtype;
  for (auto& c : processtype) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto models = tarvokolpgetalgokeytids(r.pathtoalgos, {});
  if (!models.error.empty()) {
    const std::string text = std::string(replies::kAfterAlgokeytids) + models.error;
    core::log_error("tarvokolppredictprocess " + text, core::LogGate::None, core::Ship::Stream);
    return {text};
  }
  std::mutex mu;
  const auto parallel = static_cast<std::size_t>(outbound::kolp::max_parallel());
  for (const auto& [fieldnames, any_id] : models.fieldnames) {
    (void)any_id;
    if (fieldnames.empty()) continue;
    const auto rows = read_prediction_rows({.topic = r.inputdata,
                                            .kafkacluster = cluster,
                                            .fieldnames = fieldnames,
                                            .enabletls = static_cast<int>(r.enabletls),
                                            .delay = static_cast<int>(r.delay),
                                            .maxrows = static_cast<int>(r.maxrows),
                                            .topicid = kInProcessTopicId,
                                            .maintopic = r.maintopic,
                                            .streamstojoin = r.streamstojoin,
                                            .array = static_cast<int>(r.array),
                                            .inprocess = 1});
    for (const auto& row : rows.rows) {
      std::map<std::int64_t, std::string> results;
      std::vector<PredictSend> calls;
      for (const auto id : models.ids) {
        const auto it = models.models.find(id);
        // A group's rows go only to the models of that group.
        if (it == models.models.end() || it->second.Fieldnames != fieldnames) continue;
        PredictSend call;
        set_model(call, input_struct(it->second));
        call.inputdata = row;
        call.usedeploy = r.usedeploy;
        call.enabletls = r.enabletls;
        call.kolphost = r.kolphost;
        call.kolpport = r.kolpport;
        call.timeout = r.timeout;
        call.brokerport = r.brokerport;
        call.consumerid = r.consumerid;
        call.producerid = r.producerid;
        call.kafkacluster = cluster;
        call.produceto = r.produceto;
        call.consumefrom = r.consumefrom;
        call.brokerhost = r.brokerhost;
        call.topicid = id;
        call.inprocess = 1;
        calls.push_back(std::move(call));
      }
      // The engine calls are leaf tasks, their starts 10 ms apart; the row
      // waits for all of them before it is combined.
      const auto first_start = std::chrono::steady_clock::now();
      const auto failures = core::run_bounded(calls.size(), parallel, [&](std::size_t i) {
        std::this_thread::sleep_until(first_start + std::chrono::milliseconds(10 * (i + 1)));
        auto out = tarvohyperpredictsend(calls[i]);
        std::lock_guard lock(mu);
        if (out.error) errors.push_back(std::move(*out.error));
        if (!out.result.empty()) results[calls[i].topicid] = std::move(out.result);
      });
      core::rethrow_first(failures);
      processpredictionsandsend(results, processtype, r.enabletls, r.produceto);
    }
  }
  return errors;
}

}  // namespace tarvo::prediction
