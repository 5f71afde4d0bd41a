#include "rawrecords/customcondition.hpp"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <span>

#include "algoutils/customconditions.hpp"
#include "algoutils/timehelpers.hpp"
#include "common/number_text.hpp"
#include "common/split.hpp"
#include "common/text.hpp"
#include "core/logline.hpp"

namespace tarvo::rawrecords {
namespace {

using core::LogGate;

const char* const kIncorrect =
    "parsepreprocesscustomcondition2 Incorrect condition specified. Needs to include "
    "custom:~condition:~toplevelarray:~returnarray:~customattrs:~customarray:~chatgpt:";
const char* const kBadDataage =
    "parsepreprocesscustomcondition2 Dataage processtype needs to be: dataage_[UTC offset "
    "number]_[time type: millisecond,second,minute, or hour]";

// The text between the first and the second ":".
std::optional<std::string> labelled(std::string_view part) {
  const auto colon = part.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto rest = part.substr(colon + 1);
  return std::string(rest.substr(0, rest.find(':')));
}

std::optional<double> number(std::string_view text) {
  return common::parse_float64(text);
}

bool gated(std::string_view debug) {
  return debug != "0";
}

enum class Comparator { greater, less, equal, none };
Comparator comparator(std::string_view item) {
  if (item == "greaterthan") return Comparator::greater;
  if (item == "lessthan") return Comparator::less;
  if (item == "equalto") return Comparator::equal;
  return Comparator::none;
}
bool compares(Comparator c, double value, double threshold) {
  switch (c) {
    case Comparator::greater:
      return value >= threshold;
    case Comparator::less:
      return value <= threshold;
    case Comparator::equal:
      return value == threshold;
    case Comparator::none:
      return false;
  }
  return false;
}

int field_code(std::string_view word) {
  static const std::pair<std::string_view, int> kWords[] = {
      {"fieldcontainsor", 3},   {"fieldcontainsand", 4},   {"fieldcontainsnot", 41},
      {"fieldequalor", 5},      {"fieldequaland", 51},     {"fieldlessthanor", 6},
      {"fieldlessthanand", 61}, {"fieldgreaterthanor", 7}, {"fieldgreaterthanand", 71}};
  for (const auto& [w, code] : kWords)
    if (w == word) return code;
  return 0;
}

// Offset and unit of "<word>_<offset>_<unit>"; nothing when not three pieces.
std::optional<std::pair<double, std::string>> offset_and_unit(std::string_view item) {
  const auto pieces = common::split(item, '_');
  if (pieces.size() != 3) return std::nullopt;
  return std::pair{number(pieces[1]).value_or(0), std::string(pieces[2])};
}

// The values at the path: a path through "#" gives each element's value
// (its list's JSON text would never read as a number or match a text);
// otherwise the one text, "" when missing.
std::vector<std::string> values_at(const json::Value& record, const json::Path& path) {
  const json::Result r = json::get(record, path);
  if (r.kind() != json::Result::Kind::list) return {r.text()};
  std::vector<std::string> out;
  for (const auto& item : r.items()) out.push_back(item.text());
  return out;
}

// A time text the reading rule turns into a time (the helpers would take a
// text with "T" that does not parse as the zero time and give it an age).
bool readable_time(std::string_view text) {
  return algoutils::parse_time_text(algoutils::read_time_text(text)).has_value();
}

std::string record_text(const json::Value& record) {
  auto w = json::write(record);
  return w ? std::move(*w) : std::string();
}

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) out += (out.empty() ? "" : " ") + t;
  return "[" + out + "]";
}

// Waits for the record tests of one call.
class Pending {
 public:
  void add() {
    std::lock_guard lock(mu_);
    ++left_;
  }
  void done() {
    std::lock_guard lock(mu_);
    if (--left_ == 0) cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return left_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int left_ = 0;
};

void aggregate(const ConditionCall& call, const ParsedCondition& c) {
  const auto& items = c.items;
  std::vector<std::string> values, texts, fields;
  std::optional<json::Path> field_path;
  std::vector<std::string> tests;
  int code = 0;
  if (items.size() >= 6 && items[3] != "count") {
    code = field_code(items[3]);
    if (code != 0) {
      field_path = json::Path::parse(common::ascii_lower(items[4])).value_or(json::Path());
      if (!json::Path::parse(common::ascii_lower(items[4])))
        code = 0;  // a path that does not read: no test
      for (std::size_t i = 5; i < items.size(); ++i) tests.push_back(common::ascii_lower(items[i]));
    }
  }
  std::size_t n_records = 0;
  const json::Value* first = nullptr;
  if (call.records->is_array()) {
    for (const auto& rec : *call.records) {
      if (first == nullptr) first = &rec;
      ++n_records;
      for (auto& v : values_at(rec, c.path)) values.push_back(std::move(v));
      texts.push_back(record_text(rec));
      if (code != 0) fields.push_back(common::ascii_lower(json::get(rec, *field_path).text()));
    }
  }
  Evaluation e;
  if (n_records == 0 || items.size() < 3) {
    if (call.on_evaluation) call.on_evaluation(e);
    return;
  }
  int kind = 0;
  std::int64_t n = 0;
  const bool timediff = items[0].find("timediff_") != std::string::npos;
  if (items.size() >= 6 && items[3] == "count") {
    if (items[4] == "greaterthan")
      kind = 0;
    else if (items[4] == "lessthan")
      kind = 1;
    else if (items[4] == "equal")
      kind = 2;
    if (items[4] == "greaterthan" || items[4] == "lessthan" || items[4] == "equal") {
      // A count that is no whole number of records ("nan", "inf", 1e300)
      // is an unreadable condition: not met, and never cast.
      const auto count = number(items[5]);
      if (count && !(std::isfinite(*count) && std::fabs(*count) < 9.2e18)) {
        if (call.on_evaluation) call.on_evaluation(e);
        return;
      }
      n = static_cast<std::int64_t>(count.value_or(0));
    }
  }
  algoutils::Aggregate agg;
  bool count_failed = false;
  if (timediff) {
    const auto ou = offset_and_unit(items[0]).value_or(std::pair{0.0, std::string("second")});
    agg = algoutils::Timediff2(values, ou.first, ou.second, n, kind, call.now);
    // One time that does not read is no age.
    if (values.size() == 1 && agg.count == 1 && !readable_time(values.front())) agg = {-1, 0};
    if (n != 0 && agg.count > 0) {
      count_failed = (kind == 0 && agg.count < n) || (kind == 1 && agg.count > n) ||
                     (kind == 2 && agg.count != n);
    }
  } else if (items[0].find("sum") != std::string::npos) {
    agg = algoutils::Sumdiff2(values);
  } else {
    agg = algoutils::Avgdiff2(values);
  }
  bool field_met = true;
  if (code != 0 && !fields.empty()) {
    field_met = algoutils::Checkfieldsintimediff2(fields, tests, code) == 1;
    if (gated(call.TARVODEBUG))
      core::log_info(std::string("parsepreprocesscustomcondition2 Messages ") +
                         (field_met ? "DO" : "DO NOT") + " meet test condition using " + items[3] +
                         "\nMessage Field Values To Search: " + joined(fields) +
                         "\nTest strings to use: " + joined(tests),
                     LogGate::None);
  }
  const auto threshold = number(items[2]);
  e.value = agg.value;
  e.count = agg.count;
  e.met = threshold && !count_failed && agg.count > 0 &&
          compares(comparator(items[1]), agg.value, *threshold) && field_met;
  if (gated(call.TARVODEBUG)) {
    char buf[160];
    std::snprintf(buf, sizeof buf, ", COMPUTED VALUE=%.2f compared to: ", agg.value);
    char count_text[64];
    std::snprintf(count_text, sizeof count_text, ", MESSAGECOUNT=%.0f",
                  static_cast<double>(agg.count));
    core::log_info(std::string("parsepreprocesscustomcondition2 ") +
                       (e.met ? "CONDITION MET:" : "CONDITION NOT MET:") + items[0] +
                       ", Condition: " + std::string(call.condition) + buf + items[2] + count_text +
                       "\nData array used: " + joined(values),
                   LogGate::None);
  }
  if (call.on_evaluation) call.on_evaluation(e);
  if (!e.met || !call.on_hit) return;
  ConditionHit hit;
  hit.record = first;
  hit.record_text = texts.front();
  hit.records = std::move(texts);
  hit.computed = agg.value;
  call.on_hit(hit);
}

// What per-record mode compares each value with, read once per call: the
// operator, the lowered test texts and the thresholds do not change from
// one record to the next.
struct RecordTests {
  enum class Op { equalor, containsor, equaland, containsand, number, dataage, none };
  Op op = Op::none;
  Comparator cmp = Comparator::none;
  std::vector<std::string> lowered;               // equal / contains tests
  std::vector<std::optional<double>> thresholds;  // number tests, one per test text
};

RecordTests record_tests(const ParsedCondition& c) {
  const auto& items = c.items;
  const std::string& op = items[0];
  const std::span<const std::string> tests(items.begin() + 1, items.end());
  RecordTests t;
  if (op == "equalor")
    t.op = RecordTests::Op::equalor;
  else if (op == "containsor")
    t.op = RecordTests::Op::containsor;
  else if (op == "equaland")
    t.op = RecordTests::Op::equaland;
  else if (op == "containsand")
    t.op = RecordTests::Op::containsand;
  else if (op == "greaterthan" || op == "lessthan" || op == "equalto")
    t.op = RecordTests::Op::number;
  else if (op.find("dataage_") != std::string::npos && items.size() >= 3)
    t.op = RecordTests::Op::dataage;
  t.cmp = comparator(op);
  if (t.op == RecordTests::Op::number) {
    for (const auto& test : tests) t.thresholds.push_back(number(test));
  } else if (t.op != RecordTests::Op::dataage && t.op != RecordTests::Op::none) {
    for (const auto& test : tests) t.lowered.push_back(common::ascii_lower(test));
  }
  return t;
}

// A number value's double, without writing it out and reading it back: the
// writer's shortest digits read back to the same double, and an integer's
// digits round to the same double as the conversion. Non-finite values have
// no text (the record is not tested), so they take the text path.
std::optional<double> direct_number(const json::Result& r) {
  if (r.kind() != json::Result::Kind::value || !r.value()->is_number()) return std::nullopt;
  const double d = r.value()->get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// One value of per-record mode; `value` is the value's text (computed by the
// caller only when the value is not a plain number).
Evaluation test_value(const ConditionCall& call, const ParsedCondition& c, const RecordTests& t,
                      const json::Result& r, const std::string* value_text) {
  const auto& items = c.items;
  Evaluation e;
  const std::string& op = items[0];
  const std::span<const std::string> tests(items.begin() + 1, items.end());
  std::string own_text;
  const auto value = [&]() -> const std::string& {
    if (value_text == nullptr) {
      own_text = r.text();
      value_text = &own_text;
    }
    return *value_text;
  };
  std::size_t kept_at = 0;
  std::string kept;
  double computed = kNoComputedValue;
  bool met = false;
  using Op = RecordTests::Op;
  switch (t.op) {
    case Op::equalor:
    case Op::containsor: {
      const std::string lowered =
          t.op == Op::equalor ? common::ascii_lower(value()) : std::string();
      for (std::size_t i = 0; i < t.lowered.size(); ++i) {
        const std::string& lt = t.lowered[i];
        if (t.op == Op::equalor ? lowered == lt : value().find(lt) != std::string::npos) {
          met = true;
          kept = lt;
          break;
        }
      }
      break;
    }
    case Op::equaland:
    case Op::containsand: {
      const std::string lowered =
          t.op == Op::equaland ? common::ascii_lower(value()) : std::string();
      met = !t.lowered.empty();
      for (const std::string& lt : t.lowered) {
        if (!(t.op == Op::equaland ? lowered == lt : value().find(lt) != std::string::npos)) {
          met = false;
          break;
        }
        kept = lt;
      }
      break;
    }
    case Op::number: {
      const auto v = value_text == nullptr ? direct_number(r) : number(*value_text);
      for (std::size_t i = 0; i < t.thresholds.size(); ++i) {
        const auto& tv = t.thresholds[i];
        if (v && tv && compares(t.cmp, *v, *tv)) {
          met = true;
          kept_at = i;
          break;
        }
      }
      // The test text is only logged.
      if (met && gated(call.TARVODEBUG)) kept = tests[kept_at];
      break;
    }
    case Op::dataage: {
      const auto ou = offset_and_unit(common::ascii_lower(op));
      if (!ou) {
        if (gated(call.TARVODEBUG)) core::log_error(kBadDataage);
      } else {
        auto age =
            algoutils::Dataagesingle(value(), ou->first, common::ascii_lower(ou->second), call.now);
        if (!readable_time(value())) age.age = -1;
        computed = age.age;
        const auto threshold = number(items[2]);
        // An age of -1 is a time that did not read, not an age.
        met = age.age != -1 && threshold && compares(comparator(items[1]), age.age, *threshold);
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.2f in ", age.age);
        kept = buf + common::ascii_lower(ou->second);
        if (gated(call.TARVODEBUG)) {
          char diff[64];
          std::snprintf(diff, sizeof diff, "=%.2f", age.age);
          core::log_info(
              "parsepreprocesscustomcondition2 Dataagesingle processtype: Input "
              "Datetime=" +
                  value() + ", Current UTC Localtime=" + age.current + ", Difference in " +
                  common::ascii_lower(ou->second) + diff,
              LogGate::None);
        }
      }
      break;
    }
    case Op::none:
      break;
  }
  e.met = met;
  e.value = computed;
  e.count = 1;
  if (met && gated(call.TARVODEBUG))
    core::log_info("parsepreprocesscustomcondition2 " + op +
                       " - evaluating=" + common::ascii_lower(value()) + " with " + kept,
                   LogGate::None);
  return e;
}

// One record of per-record mode: hit when one of its values meets the test.
// A path through "#" gives each element's value; a value whose text is empty
// (missing, null) is not tested.
void one_record(const ConditionCall& call, const ParsedCondition& c, const RecordTests& t,
                const json::Value& rec, const std::function<void(ConditionHit)>& emit) {
  Evaluation e;
  bool tested = false;
  const json::Result r = json::get(rec, c.path);
  const auto test = [&](const json::Result& item) {
    if (direct_number(item)) {
      tested = true;
      e = test_value(call, c, t, item, nullptr);
      return e.met;
    }
    const std::string text = item.text();
    if (text.empty()) return false;
    tested = true;
    e = test_value(call, c, t, item, &text);
    return e.met;
  };
  if (r.kind() != json::Result::Kind::list) {
    test(r);
  } else {
    for (const auto& item : r.items())
      if (test(item)) break;
  }
  if (call.on_evaluation) call.on_evaluation(e);
  if (!tested || !e.met) return;
  // The record's text is written by whoever keeps the hit (most hits of an
  // overlapping read are duplicates and never need it).
  ConditionHit hit;
  hit.record = &rec;
  hit.computed = e.value;
  emit(std::move(hit));
}

}  // namespace

std::optional<ParsedCondition> parse_custom_condition(std::string_view condition) {
  const auto parts = common::split(condition, '~');
  if (parts.size() != 7) return std::nullopt;
  auto path_text = labelled(parts[0]);
  auto spec = labelled(parts[1]);
  if (!path_text || !spec) return std::nullopt;
  for (char& ch : *path_text)
    if (ch == '0') ch = '#';
  if (path_text->empty() || path_text->size() > kMaxConditionPathLength) return std::nullopt;
  auto path = json::Path::parse(*path_text);
  if (!path || path->empty() || path->segments().size() > kMaxConditionPathSegments)
    return std::nullopt;
  ParsedCondition c{std::move(*path), *spec, {}, false};
  for (auto item : common::split(c.spec, ',')) c.items.emplace_back(item);
  const std::string& first = c.items.front();
  c.aggregate = first.find("timediff_") != std::string::npos ||
                first.find("sum") != std::string::npos || first.find("avg") != std::string::npos;
  return c;
}

bool evaluate_custom_condition(const ConditionCall& call) {
  if (gated(call.TARVODEBUG))
    core::log_info("parsepreprocesscustomcondition2 UID=" + std::string(call.uvid) + ", KEY=" +
                       std::string(call.ukaid) + ", Condition=" + std::string(call.condition),
                   LogGate::None);
  const auto parsed = parse_custom_condition(call.condition);
  if (!parsed) {
    core::log_error(kIncorrect, gated(call.TARVODEBUG) ? LogGate::None : LogGate::Quiet,
                    core::Ship::Stream);
    return false;
  }
  if (call.records == nullptr) return true;
  if (parsed->aggregate) {
    aggregate(call, *parsed);
    return true;
  }
  if (!call.records->is_array()) return true;
  const auto direct = [&call](ConditionHit hit) {
    if (call.on_hit) call.on_hit(hit);
  };
  const RecordTests tests = record_tests(*parsed);
  if (!call.run_task) {
    for (const auto& rec : *call.records) one_record(call, *parsed, tests, rec, direct);
    return true;
  }
  // Record tests run as tasks; their hits are handed on from this thread once
  // all have finished, so a task never waits for room that other tasks hold.
  std::mutex hits_mu;
  std::vector<ConditionHit> hits;
  const auto collect = [&](ConditionHit hit) {
    std::lock_guard lock(hits_mu);
    hits.push_back(std::move(hit));
  };
  Pending pending;
  for (const auto& rec : *call.records) {
    pending.add();
    call.run_task([&call, &parsed, &tests, &rec, &pending, &collect] {
      one_record(call, *parsed, tests, rec, collect);
      pending.done();
    });
  }
  pending.wait();
  for (const auto& hit : hits) direct(hit);
  return true;
}

}  // namespace tarvo::rawrecords
