#include "prediction/process.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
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

// The combined record: the chosen record without its closing brace, the
// process-type members, "Tids" (ascending, the order the results hold),
// "Tidcount" and the closing brace. Written in one pass into storage sized
// once: rows by the thousand come through here, and appending piece by piece
// cost a copy call per id.
std::string combined(const std::string& chosen, std::string_view members,
                     const RowResults& results) {
  static constexpr std::string_view kTids = ",\"Tids\":\"";
  static constexpr std::string_view kCount = "\",\"Tidcount\":";
  // An id takes at most 20 characters and its comma; so does the count.
  const std::size_t most = chosen.size() - 1 + members.size() + kTids.size() + results.size() * 21 +
                           kCount.size() + 21 + 1;
  std::string out;
  out.resize_and_overwrite(most, [&](char* p, std::size_t) {
    char* w = std::copy(chosen.begin(), chosen.end() - 1, p);
    w = std::copy(members.begin(), members.end(), w);
    w = std::copy(kTids.begin(), kTids.end(), w);
    for (std::size_t i = 0; i < results.ids.size(); ++i) {
      if (i != 0) *w++ = ',';
      w = std::to_chars(w, p + most, results.ids[i]).ptr;
    }
    w = std::copy(kCount.begin(), kCount.end(), w);
    w = std::to_chars(w, p + most, results.size()).ptr;
    *w++ = '}';
    return static_cast<std::size_t>(w - p);
  });
  return out;
}

// A list of one text, moved in (a braced list would copy it).
std::vector<std::string> one(std::string text) {
  std::vector<std::string> out;
  out.push_back(std::move(text));
  return out;
}

// The position of the value at n/2 when ordered by value, equal values by
// position: what a stable sort by value puts there.
std::size_t median_position(const std::vector<double>& values) {
  // No initialisers: the rows' few entries live on the stack unzeroed.
  struct Entry {
    double value;
    std::size_t position;
  };
  constexpr std::size_t kOnStack = 64;
  std::array<Entry, kOnStack> local;
  std::vector<Entry> heap;
  const std::size_t n = values.size();
  Entry* order = local.data();
  if (n > kOnStack) {
    heap.resize(n);
    order = heap.data();
  }
  for (std::size_t i = 0; i < n; ++i) order[i] = {values[i], i};
  std::nth_element(order, order + n / 2, order + n, [](const Entry& a, const Entry& b) {
    return a.value < b.value || (a.value == b.value && a.position < b.position);
  });
  return order[n / 2].position;
}

}  // namespace

RowResults ordered_results(std::vector<ModelRecord> records) {
  std::stable_sort(records.begin(), records.end(), [](const ModelRecord& a, const ModelRecord& b) {
    return a.topicid < b.topicid;
  });
  RowResults out;
  out.ids.reserve(records.size());
  out.values.reserve(records.size());
  out.texts.reserve(records.size());
  for (auto& r : records) {
    if (!out.empty() && out.ids.back() == r.topicid) {
      out.values.back() = r.record.hyperprediction;
      out.texts.back() = std::move(r.record.text);
      continue;
    }
    out.ids.push_back(r.topicid);
    out.values.push_back(r.record.hyperprediction);
    out.texts.push_back(std::move(r.record.text));
  }
  return out;
}

std::vector<std::string> combine_predictions(const RowResults& results,
                                             std::string_view processtype) {
  if (results.empty()) return {};
  if (processtype == "all") {
    std::vector<std::string> out;
    out.reserve(results.size());
    for (const auto& record : results.texts) {
      std::string text;
      text.reserve(record.size() + 20);
      text.append(record.data(), record.size() - 1);
      text += ",\"Processtype\":\"All\"}";
      out.push_back(std::move(text));
    }
    return out;
  }
  const bool max = processtype == "max";
  const bool min = processtype == "min";
  const bool median = processtype == "median";
  const bool avg = processtype == "avg";
  const bool trend = processtype == "trend";
  if (!(max || min || median || avg || trend)) return {};
  const auto& values = results.values;
  if (max || min) {
    // Ascending topic id with strict comparisons: ties go to the smallest id.
    // The best value is kept beside its position, so no step waits on a load.
    std::size_t best = 0;
    double best_value = values[0];
    if (max) {
      for (std::size_t i = 1; i < values.size(); ++i)
        if (values[i] > best_value) best_value = values[best = i];
    } else {
      for (std::size_t i = 1; i < values.size(); ++i)
        if (values[i] < best_value) best_value = values[best = i];
    }
    return one(combined(results.texts[best],
                        max ? ",\"Processtype\":\"Max\"" : ",\"Processtype\":\"Min\"", results));
  }
  if (median) {
    return one(
        combined(results.texts[median_position(values)], ",\"Processtype\":\"Median\"", results));
  }
  double calculated = -999;
  if (avg) {
    double sum = 0;
    for (const double v : values) sum += v;
    calculated = sum / static_cast<double>(values.size());
  } else if (values.size() > 5) {
    calculated = algoutils::Linreg(values);
  }
  // "%.5f": to_chars writes the same digits without printf's format parsing.
  char members[448];
  const std::string_view head = avg ? ",\"Processtype\":\"Avg\",\"Calculated\":"
                                    : ",\"Processtype\":\"Trend\",\"Calculated\":";
  char* w = std::copy(head.begin(), head.end(), members);
  w = std::to_chars(w, members + sizeof members, calculated, std::chars_format::fixed, 5).ptr;
  return one(combined(results.texts.front(),
                      std::string_view(members, static_cast<std::size_t>(w - members)), results));
}

void processpredictionsandsend(const RowResults& thepredictions, std::string_view processtype,
                               std::int64_t enabletls, const std::string& produceto) {
  core::log_info(kFn);
  const auto texts = combine_predictions(thepredictions, processtype);
  if (texts.empty()) {
    core::log_error(std::string(kFn) + ": Processed JSON is empty");
    return;
  }
  const auto producer = kafka::request_producer(kafka::tls_choice(enabletls));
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
                                            .enabletls = kafka::tls_choice(r.enabletls),
                                            .delay = r.delay,
                                            .maxrows = r.maxrows,
                                            .topicid = kInProcessTopicId,
                                            .maintopic = r.maintopic,
                                            .streamstojoin = r.streamstojoin,
                                            .array = r.array,
                                            .inprocess = 1});
    for (const auto& row : rows.rows) {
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
      // Each call fills its own slot; only the reply's errors are shared.
      std::vector<ModelRecord> slots(calls.size());
      const auto first_start = std::chrono::steady_clock::now();
      const auto failures = core::run_bounded(calls.size(), parallel, [&](std::size_t i) {
        std::this_thread::sleep_until(first_start + std::chrono::milliseconds(10 * (i + 1)));
        auto out = tarvohyperpredictsend(calls[i]);
        if (!out.result.empty())
          slots[i] = {
              .topicid = calls[i].topicid,
              .record = {.text = std::move(out.result), .hyperprediction = out.hyperprediction}};
        if (out.error) {
          std::lock_guard lock(mu);
          errors.push_back(std::move(*out.error));
        }
      });
      core::rethrow_first(failures);
      std::erase_if(slots, [](const ModelRecord& m) { return m.record.text.empty(); });
      processpredictionsandsend(ordered_results(std::move(slots)), processtype, r.enabletls,
                                r.produceto);
    }
  }
  return errors;
}

}  // namespace tarvo::prediction
