#include "prediction/process.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "algoutils/stats.hpp"
#include "core/bounded_run.hpp"
#include "core/gentoken/gentoken.hpp"
#include "core/logline.hpp"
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

std::string five_decimals(double v) {
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.5f", v);
  return buf;
}

// The record with members added before its closing brace.
std::string with_members(const std::string& record, std::string_view a, std::string_view b = {},
                         std::string_view c = {}) {
  std::string out;
  out.reserve(record.size() + a.size() + b.size() + c.size());
  out.append(record, 0, record.size() - 1);
  out += a;
  out += b;
  out += c;
  out += '}';
  return out;
}

}  // namespace

std::vector<std::string> combine_predictions(
    const std::map<std::int64_t, PredictionRecord>& results, std::string_view processtype) {
  if (results.empty()) return {};
  const bool max = processtype == "max";
  const bool min = processtype == "min";
  const bool median = processtype == "median";
  const bool avg = processtype == "avg";
  const bool trend = processtype == "trend";
  if (processtype == "all") {
    std::vector<std::string> out;
    out.reserve(results.size());
    for (const auto& [id, record] : results)
      out.push_back(with_members(record.text, ",\"Processtype\":\"All\""));
    return out;
  }
  if (!(max || min || median || avg || trend)) return {};
  // Ids are written with to_chars into one reserved text: this runs once per
  // row over every model.
  std::string tail;
  tail.reserve(32 + results.size() * 8);
  tail += ",\"Tids\":\"";
  char digits[24];
  for (auto it = results.begin(); it != results.end(); ++it) {
    if (it != results.begin()) tail += ',';
    const auto end = std::to_chars(digits, digits + sizeof digits, it->first).ptr;
    tail.append(digits, end);
  }
  tail += "\",\"Tidcount\":";
  tail.append(digits, std::to_chars(digits, digits + sizeof digits, results.size()).ptr);
  const auto pick = [&](std::string_view name, const PredictionRecord& r) {
    return std::vector<std::string>{with_members(r.text, name, tail)};
  };
  // Walks in ascending topic id with strict comparisons, so ties go to the smallest id.
  if (max || min) {
    const PredictionRecord* best = &results.begin()->second;
    for (const auto& [id, r] : results)
      if (max ? r.hyperprediction > best->hyperprediction
              : r.hyperprediction < best->hyperprediction)
        best = &r;
    return pick(max ? ",\"Processtype\":\"Max\"" : ",\"Processtype\":\"Min\"", *best);
  }
  if (median) {
    // Ordered by value, then by position in ascending topic id: the element
    // at n/2 is the one a stable sort by value puts there.
    std::vector<std::pair<double, std::size_t>> order;
    std::vector<const PredictionRecord*> records;
    order.reserve(results.size());
    records.reserve(results.size());
    for (const auto& [id, r] : results) {
      order.emplace_back(r.hyperprediction, records.size());
      records.push_back(&r);
    }
    const auto middle = order.begin() + static_cast<std::ptrdiff_t>(order.size() / 2);
    std::nth_element(order.begin(), middle, order.end());
    return pick(",\"Processtype\":\"Median\"", *records[middle->second]);
  }
  double calculated = -999;
  if (avg) {
    double sum = 0;
    for (const auto& [id, r] : results) sum += r.hyperprediction;
    calculated = sum / static_cast<double>(results.size());
  } else if (results.size() > 5) {
    std::vector<double> xs;
    xs.reserve(results.size());
    for (const auto& [id, r] : results) xs.push_back(r.hyperprediction);
    calculated = algoutils::Linreg(xs);
  }
  return {with_members(results.begin()->second.text,
                       avg ? ",\"Processtype\":\"Avg\",\"Calculated\":"
                           : ",\"Processtype\":\"Trend\",\"Calculated\":",
                       five_decimals(calculated), tail)};
}

void processpredictionsandsend(const std::map<std::int64_t, PredictionRecord>& thepredictions,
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
      std::map<std::int64_t, PredictionRecord> results;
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
        if (!out.result.empty())
          results[calls[i].topicid] = {.text = std::move(out.result),
                                       .hyperprediction = out.hyperprediction};
      });
      core::rethrow_first(failures);
      processpredictionsandsend(results, processtype, r.enabletls, r.produceto);
    }
  }
  return errors;
}

}  // namespace tarvo::prediction
