#include "prediction/process.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <span>
#include <thread>

#include "algoutils/stats.hpp"
#include "common/text.hpp"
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

// Two digits per step from this table, as the fast integer writers do:
// ids are written once per row for every combined record.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes a whole number at p; returns the end. `end` bounds what may be
// written (an id takes at most 20 characters).
[[gnu::always_inline]] inline char* write_id(char* p, char* end, std::int64_t v) {
  if (v < 0 || v >= 10000) return std::to_chars(p, end, v).ptr;
  const auto u = static_cast<unsigned>(v);
  if (u < 10) {
    *p++ = static_cast<char>('0' + u);
  } else if (u < 100) {
    std::memcpy(p, kDigitPairs + 2 * u, 2);
    p += 2;
  } else if (u < 1000) {
    *p++ = static_cast<char>('0' + u / 100);
    std::memcpy(p, kDigitPairs + 2 * (u % 100), 2);
    p += 2;
  } else {
    std::memcpy(p, kDigitPairs + 2 * (u / 100), 2);
    std::memcpy(p + 2, kDigitPairs + 2 * (u % 100), 2);
    p += 4;
  }
  return p;
}

// The ids joined with ",". Models are numbered from 1 in practice, and the
// results are ordered by id: the one-digit ids come first and the two-digit
// ones after, so each run is written at a fixed stride, where no write waits
// on the length of the id before it. Any other id (a one-digit id after a
// longer one, 100 or more, negative) sends the whole list the general way.
char* write_ids(char* w, char* end, const std::vector<std::int64_t>& ids) {
  const std::size_t n = ids.size();
  const std::int64_t* id = ids.data();
  std::size_t i = 0;
  for (; i < n && static_cast<std::uint64_t>(id[i]) < 10; ++i) {
    w[2 * i] = static_cast<char>('0' + id[i]);
    w[2 * i + 1] = ',';
  }
  char* p = w + 2 * i;
  const std::size_t ones = i;
  bool two_digits = true;
  for (; i < n; ++i) {
    const auto u = static_cast<std::uint64_t>(id[i]);
    const bool fits = u - 10 < 90;
    two_digits &= fits;
    std::memcpy(p + 3 * (i - ones), kDigitPairs + 2 * (fits ? u : 10), 2);
    p[3 * (i - ones) + 2] = ',';
  }
  if (two_digits) return p + 3 * (n - ones) - 1;  // less the last comma
  for (i = 0; i < n; ++i) {
    if (i != 0) *w++ = ',';
    w = write_id(w, end, id[i]);
  }
  return w;
}

// "%.5f" of v at p; returns the end (at most 330 characters for a double).
// The digits are those of v * 1e5 rounded to a whole number; that product is
// itself rounded, so its rounding is trusted only where its fraction lies
// further from one half than the product's own error can reach. Other values
// (ties, large or not finite) go through to_chars, which rounds the exact
// value as printf does.
char* write_fixed5(char* p, char* end, double v) {
  const double a = std::fabs(v);
  if (a < 1e9) {  // false for NaN
    const double scaled = a * 1e5;
    // Below 2^63 the conversion truncates, which for a positive value floors.
    const double whole = static_cast<double>(static_cast<std::uint64_t>(scaled));
    const double fraction = scaled - whole;  // exact below 2^52
    if (std::fabs(fraction - 0.5) > scaled * 0x1p-51 + 0x1p-60) {
      const auto r = static_cast<std::uint64_t>(whole) + (fraction > 0.5 ? 1 : 0);
      if (std::signbit(v)) *p++ = '-';
      p = std::to_chars(p, end, r / 100000).ptr;
      const auto f = static_cast<unsigned>(r % 100000);
      p[0] = '.';
      p[1] = static_cast<char>('0' + f / 10000);
      std::memcpy(p + 2, kDigitPairs + 2 * (f / 100 % 100), 2);
      std::memcpy(p + 4, kDigitPairs + 2 * (f % 100), 2);
      return p + 6;
    }
  }
  return std::to_chars(p, end, v, std::chars_format::fixed, 5).ptr;
}

// The combined record: the chosen record without its closing brace, the
// process-type members, "Tids" (ascending, the order the results hold),
// "Tidcount" and the closing brace. Written in one pass into `out`, whose
// storage is reused: rows by the thousand come through here, and a fresh
// text per row cost an allocation each.
void combined(std::string& out, std::string_view chosen, std::string_view members,
              const RowResults& results) {
  static constexpr std::string_view kTids = ",\"Tids\":\"";
  static constexpr std::string_view kCount = "\",\"Tidcount\":";
  // An id takes at most 20 characters and its comma; so does the count.
  const std::size_t most = chosen.size() - 1 + members.size() + kTids.size() + results.size() * 21 +
                           kCount.size() + 21 + 1;
  out.resize_and_overwrite(most, [&](char* p, std::size_t) {
    char* const end = p + most;
    std::memcpy(p, chosen.data(), chosen.size() - 1);
    char* w = p + chosen.size() - 1;
    std::memcpy(w, members.data(), members.size());
    w += members.size();
    std::memcpy(w, kTids.data(), kTids.size());
    w += kTids.size();
    w = write_ids(w, end, results.ids);
    std::memcpy(w, kCount.data(), kCount.size());
    w += kCount.size();
    w = write_id(w, end, static_cast<std::int64_t>(results.size()));
    *w++ = '}';
    return static_cast<std::size_t>(w - p);
  });
}

// A list of one text, moved in (a braced list would copy it).
std::vector<std::string> one(std::string text) {
  std::vector<std::string> out;
  out.push_back(std::move(text));
  return out;
}

// The position of the value at n/2 when ordered by value, equal values by
// position: what a stable sort by value puts there. The value there is found
// as a plain selection over the values alone; of the entries holding it, the
// one a stable order puts at n/2 is the (n/2 - smaller)-th by position.
std::size_t median_position(const std::vector<double>& values) {
  constexpr std::size_t kOnStack = 64;
  std::array<double, kOnStack> local;  // no initialiser: filled right below
  std::vector<double> heap;
  const std::size_t n = values.size();
  double* order = local.data();
  if (n > kOnStack) {
    heap.resize(n);
    order = heap.data();
  }
  std::copy(values.begin(), values.end(), order);
  std::nth_element(order, order + n / 2, order + n);
  const double m = order[n / 2];
  std::size_t smaller = 0;
  for (const double v : values) smaller += v < m ? 1 : 0;
  std::size_t skip = n / 2 - smaller;
  for (std::size_t i = 0; i < n; ++i) {
    if (values[i] == m && skip-- == 0) return i;
  }
  return n / 2;  // not reached: m is one of the values
}

// The first position holding the highest (or lowest) value: ties go to the
// smallest topic id, which comes first. The extreme is found over the values
// alone (a loop the compiler widens), then looked up.
std::size_t extreme_position(const std::vector<double>& values, bool highest) {
  // Four running extremes side by side: no step waits on the one before.
  // The values are finite (a record's value is), so the order of the
  // comparisons cannot change the extreme found.
  const std::size_t n = values.size();
  const double* v = values.data();
  double b[4] = {v[0], v[0], v[0], v[0]};
  std::size_t k = 0;
  if (highest) {
    for (; k + 4 <= n; k += 4)
      for (int j = 0; j < 4; ++j) b[j] = v[k + j] > b[j] ? v[k + j] : b[j];
    for (; k < n; ++k) b[0] = v[k] > b[0] ? v[k] : b[0];
  } else {
    for (; k + 4 <= n; k += 4)
      for (int j = 0; j < 4; ++j) b[j] = v[k + j] < b[j] ? v[k + j] : b[j];
    for (; k < n; ++k) b[0] = v[k] < b[0] ? v[k] : b[0];
  }
  double best = b[0];
  for (int j = 1; j < 4; ++j)
    best = highest ? (b[j] > best ? b[j] : best) : (b[j] < best ? b[j] : best);
  std::size_t i = 0;
  while (values[i] != best) ++i;
  return i;
}

}  // namespace

RowResults ordered_results(std::vector<ModelRecord> records) {
  std::stable_sort(records.begin(), records.end(), [](const ModelRecord& a, const ModelRecord& b) {
    return a.topicid < b.topicid;
  });
  // Of records with the same id the later one is kept.
  std::vector<const ModelRecord*> kept;
  kept.reserve(records.size());
  std::size_t bytes = 0;
  for (const auto& r : records) {
    if (!kept.empty() && kept.back()->topicid == r.topicid) {
      bytes -= kept.back()->record.text.size();
      kept.back() = &r;
    } else {
      kept.push_back(&r);
    }
    bytes += r.record.text.size();
  }
  RowResults out;
  out.ids.reserve(kept.size());
  out.values.reserve(kept.size());
  out.ends.reserve(kept.size());
  out.store.reserve(bytes);
  for (const ModelRecord* r : kept) {
    out.ids.push_back(r->topicid);
    out.values.push_back(r->record.hyperprediction);
    out.store += r->record.text;
    out.ends.push_back(out.store.size());
  }
  return out;
}

bool combine_into(const RowResults& results, std::string_view processtype, std::string& out) {
  if (results.empty()) return false;
  const bool max = processtype == "max";
  const bool min = processtype == "min";
  const bool median = processtype == "median";
  const bool avg = processtype == "avg";
  const bool trend = processtype == "trend";
  if (!(max || min || median || avg || trend)) return false;
  const auto& values = results.values;
  if (max || min) {
    combined(out, results.text(extreme_position(values, max)),
             max ? ",\"Processtype\":\"Max\"" : ",\"Processtype\":\"Min\"", results);
    return true;
  }
  if (median) {
    combined(out, results.text(median_position(values)), ",\"Processtype\":\"Median\"", results);
    return true;
  }
  double calculated = -999;
  if (avg) {
    double sum = 0;
    for (const double v : values) sum += v;
    calculated = sum / static_cast<double>(values.size());
  } else if (values.size() > 5) {
    calculated = algoutils::Linreg(values);
  }
  char members[448];
  static constexpr std::string_view kAvg = ",\"Processtype\":\"Avg\",\"Calculated\":";
  static constexpr std::string_view kTrend = ",\"Processtype\":\"Trend\",\"Calculated\":";
  char* w = members;
  if (avg) {
    std::memcpy(w, kAvg.data(), kAvg.size());
    w += kAvg.size();
  } else {
    std::memcpy(w, kTrend.data(), kTrend.size());
    w += kTrend.size();
  }
  w = write_fixed5(w, members + sizeof members, calculated);
  combined(out, results.text(0), std::string_view(members, static_cast<std::size_t>(w - members)),
           results);
  return true;
}

std::vector<std::string> combine_predictions(const RowResults& results,
                                             std::string_view processtype) {
  if (results.empty()) return {};
  if (processtype == "all") {
    std::vector<std::string> out;
    out.reserve(results.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
      const std::string_view record = results.text(i);
      std::string text;
      text.reserve(record.size() + 20);
      text.append(record.data(), record.size() - 1);
      text += ",\"Processtype\":\"All\"}";
      out.push_back(std::move(text));
    }
    return out;
  }
  std::string text;
  if (!combine_into(results, processtype, text)) return {};
  return one(std::move(text));
}

void processpredictionsandsend(const RowResults& thepredictions, std::string_view processtype,
                               std::int64_t enabletls, const std::string& produceto) {
  core::log_info(kFn);
  // Rows come by the thousand on a few workers: each keeps one text for its
  // combined records (the producer copies what it sends).
  thread_local std::string buffer;
  std::vector<std::string> every;
  std::span<const std::string> texts;
  if (processtype == "all") {
    every = combine_predictions(thepredictions, processtype);
    texts = every;
  } else if (combine_into(thepredictions, processtype, buffer)) {
    texts = std::span<const std::string>(&buffer, 1);
  }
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
  const std::string processtype = common::ascii_lower(r.processtype);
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
    const auto rows = read_prediction_rows(rows_read(r, cluster, fieldnames, kInProcessTopicId, 1));
    for (const auto& row : rows.rows) {
      std::vector<PredictSend> calls;
      for (const auto id : models.ids) {
        const auto it = models.models.find(id);
        // A group's rows go only to the models of that group.
        if (it == models.models.end() || it->second.Fieldnames != fieldnames) continue;
        PredictSend call = prediction_call(r, input_struct(it->second), cluster, id);
        call.inputdata = row;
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
