#include "kafka/kafkaconsumer/message_shapes.hpp"

#include "common/text.hpp"
#include "core/cleandata.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/time_text.hpp"
#include "json/json.hpp"
#include "json/view.hpp"
#include "kafka/detail/log.hpp"
#include "kafka/detail/text.hpp"

namespace tarvo::kafka {

using detail::contains;
using detail::json_quote;

namespace {

// The fields the shapes look at. A field of another kind than expected counts
// as missing.
struct Fields {
  bool json = false;    // the value parsed as JSON at all
  bool object = false;  // ... and is an object
  std::optional<std::string> Topic;
  std::optional<long long> Topicid;
  std::optional<std::string> Algokey;
};

std::optional<long long> whole_number(const nlohmann::json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_unsigned()) return static_cast<long long>(v.get<unsigned long long>());
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d) || std::fabs(d) > 9.2e18) return std::nullopt;
    return static_cast<long long>(d);
  }
  return std::nullopt;
}

Fields read_fields(std::string_view value) {
  Fields f;
  auto doc = nlohmann::json::parse(value.begin(), value.end(), nullptr, false);
  if (doc.is_discarded()) return f;
  f.json = true;
  if (!doc.is_object()) return f;
  f.object = true;
  if (auto it = doc.find("Topic"); it != doc.end() && it->is_string())
    f.Topic = it->get<std::string>();
  if (auto it = doc.find("Topicid"); it != doc.end()) f.Topicid = whole_number(*it);
  if (auto it = doc.find("Algokey"); it != doc.end() && it->is_string())
    f.Algokey = it->get<std::string>();
  return f;
}

bool skipjson_of(const ShapeContext& ctx, const Fields& f) {
  if (!ctx.filter.empty()) return false;
  return !(f.Topic && *f.Topic == ctx.topic);
}

void append_item(std::string& acc, std::string_view item) {
  acc.append(item);
  acc.push_back(',');
}

// B followed by the tail members. B is the record without its closing brace;
// a record that had no members ("{}") gets no leading comma.
std::string with_tail(const ShapeContext& ctx, const ShapeMessage& msg, std::string_view B,
                      bool consumer) {
  std::string out(B);
  const auto body = common::trim_white_space(B);
  if (!(body.size() == 1 && body.front() == '{')) out += ',';
  out += "\"Offset\":" + std::to_string(msg.offset);
  if (consumer) out += ",\"Consumerid\":" + json_quote(ctx.consumerid);
  out += ",\"Generated\":\"" + ctx.generated + "\"";
  out += ",\"Partition\":" + std::to_string(msg.partition) + "}";
  return out;
}

std::string rtms_record(const ShapeContext& ctx, const ShapeMessage& msg,
                        std::string_view X_quoted) {
  std::string out = "{\"RTMSMessage\":";
  out += X_quoted;
  out += ",\"Offset\":" + std::to_string(msg.offset);
  out += ",\"Consumerid\":" + json_quote(ctx.consumerid);
  out += ",\"Generated\":\"" + ctx.generated + "\"";
  out += ",\"Partition\":" + std::to_string(msg.partition) + "}";
  return out;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// Free text made fit for one JSON text value: line breaks and ampersands
// become blanks, then the whole is escaped (so quotes become \" and no
// backslash or control character can break the record).
std::string rtms_free_text(std::string_view T) {
  std::string x(T);
  replace_all(x, "\\n", " ");
  replace_all(x, "\n", " ");
  replace_all(x, "\\r", " ");
  replace_all(x, "\r", " ");
  replace_all(x, "&", " ");
  return json_quote(x);
}

// "Dataset_<p>_<o>" (or "topicid<id>_Dataset_<p>_<o>") and the message. A
// message that is JSON goes in as it is; any other text as a JSON text value,
// so the member is always well-formed.
std::string dataset_piece(std::string_view key, std::string_view message) {
  std::string out = json_quote(key);
  out += ':';
  const auto t = common::trim_white_space(message);
  auto doc = nlohmann::json::parse(t.begin(), t.end(), nullptr, false);
  if (!t.empty() && !doc.is_discarded())
    out += t;
  else
    out += json_quote(message);
  return out;
}

std::string dataset_key(const ShapeContext& ctx, const ShapeMessage& msg, bool training) {
  std::string key;
  if (training) key = "topicid" + std::to_string(ctx.topicid) + "_";
  key += "Dataset_" + std::to_string(msg.partition) + "_" + std::to_string(msg.offset);
  return key;
}

bool is_kolp(std::string_view comingfrom) {
  return comingfrom == "tarvokolppredict" || comingfrom == "tarvokolpoptimize";
}

std::string stream_key(const ShapeContext& ctx, const ShapeMessage& msg, const Fields* parsed);

void stream_key_rules(const ShapeContext& ctx, const ShapeMessage& msg, const Fields& f,
                      std::string& acc) {
  const std::string_view V = msg.value;
  const std::string key = stream_key(ctx, msg, &f);
  const bool array_topic = f.Topic && contains(*f.Topic, "_array_");
  const long long topicid_or_none = f.Topicid.value_or(kAllTopics);
  if (!key.empty() && !is_kolp(ctx.comingfrom) && ctx.comingfrom != "getpredictioninputdata") {
    const bool match = common::ascii_istarts_with(key, ctx.filter) || array_topic;
    if (match && msg.accumulating) {
      if (ctx.comingfrom == "consumetopicstreamtraining") {
        append_item(acc, dataset_piece(dataset_key(ctx, msg, true), V));
      } else if (ctx.comingfrom == "tarvokolptraining") {
        if (common::ascii_iequals(key, ctx.filter) ||
            (array_topic && topicid_or_none == ctx.topicid))
          append_item(acc, V);
      } else {
        append_item(acc, V);
      }
    }
  }
  if (is_kolp(ctx.comingfrom)) {
    if (f.Topicid && f.Algokey && *f.Topicid == ctx.topicid &&
        contains(*f.Algokey, "_topicid" + std::to_string(ctx.topicid) + "_")) {
      acc.assign(V);
      acc.push_back(',');
    }
  } else if (ctx.comingfrom == "getpredictioninputdata") {
    if (f.Topic && msg.accumulating) {
      const std::string lfilter = common::ascii_lower(ctx.filter);
      const bool add = common::ascii_iequals(*f.Topic, ctx.filter) ||
                       (array_topic && topicid_or_none == ctx.topicid) ||
                       (contains(lfilter, "topicid-1001_") &&
                        contains(common::ascii_lower(*f.Topic),
                                 lfilter.substr(std::min<std::size_t>(12, lfilter.size()))));
      if (add) append_item(acc, V);
    }
  }
}

}  // namespace

bool shape_message(const ShapeContext& ctx, const ShapeMessage& msg, std::string& acc) {
  const std::string_view V = msg.value;
  if (V.empty()) return true;
  const Fields f = read_fields(V);
  const std::string_view T = common::trim_white_space(V);
  const std::string_view B = T.empty() ? T : T.substr(0, T.size() - 1);
  const int ft = ctx.formattype;

  if (ft == FormatType::kRecords) {
    if (!msg.accumulating) return true;
    const bool skip = skipjson_of(ctx, f);
    bool consumer_tail = true;
    if (skip) {
      const auto& id = ctx.consumerid;
      if (id == "StreamConsumerpred5")
        consumer_tail = false;
      else if (id != "StreamConsumerpred" && id != "StreamConsumerpred3" &&
               id != "StreamConsumerViz")
        return true;
    }
    if (!f.object) return false;
    append_item(acc, with_tail(ctx, msg, B, consumer_tail));
    return true;
  }
  if (ft == FormatType::kObjects && msg.accumulating) {
    if (!f.object) return false;
    append_item(acc, with_tail(ctx, msg, B, true));
    return true;
  }
  if (ft == FormatType::kRtms && msg.accumulating) {
    if (!f.json) {
      append_item(acc, rtms_record(ctx, msg, rtms_free_text(T)));
    } else if (f.object && contains(T, "RTMSMessage")) {
      append_item(acc, with_tail(ctx, msg, B, true));
    } else if (T.size() >= 2 && T.front() == '"') {
      // A JSON text value: its contents are already escaped.
      append_item(acc, rtms_record(ctx, msg, T));
    } else {
      append_item(acc, rtms_record(ctx, msg, json_quote(T)));
    }
    return true;
  }
  if (ft == FormatType::kDataset && msg.accumulating) {
    append_item(acc, dataset_piece(
                         dataset_key(ctx, msg, ctx.comingfrom == "consumetopicstreamtraining"), T));
    return true;
  }
  if (ft == FormatType::kLastValue) {
    acc.assign(B);
    acc.push_back(',');
    return true;
  }
  if (ft == FormatType::kLastRaw) {
    acc.assign(B);
    return true;
  }
  if (ft == FormatType::kPreprocessed) {
    if (!msg.accumulating) return true;
    if (ctx.preprocesstype.empty() ||
        (f.Topic && contains(common::ascii_lower(*f.Topic),
                             "_preprocessed_" + common::ascii_lower(ctx.preprocesstype))))
      append_item(acc, V);
    return true;
  }
  if (ft == FormatType::kStreamKeys || ctx.consumerid == "StreamConsumertopicid") {
    stream_key_rules(ctx, msg, f, acc);
    return true;
  }
  return true;
}

namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Keeps every JSON escape (\" \\ \/ \b \f \n \r \t \uXXXX) for the JSON
// reader to decode, so an escaped quote or "\u0026" reads back as the
// character it stands for. What no JSON text may hold is dropped: a "\U" or
// "\x" pair whole, any other lone backslash.
std::string keep_json_escapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); i++) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    const char next = i + 1 < s.size() ? s[i + 1] : '\0';
    switch (next) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        out += s[i];
        out += next;
        i++;
        break;
      case 'u':
        if (i + 5 < s.size() && is_hex(s[i + 2]) && is_hex(s[i + 3]) && is_hex(s[i + 4]) &&
            is_hex(s[i + 5])) {
          out.append(s.substr(i, 6));
          i += 5;
        } else {
          i++;  // "\u" without four hex digits: both go
        }
        break;
      case 'U':
      case 'x':
        i++;  // the pair goes
        break;
      default:
        break;  // a lone backslash goes
    }
  }
  return out;
}

// Why a text the document model refused is no JSON, in this service's
// words: the JSON layer's reason (what it found and where), or, for a text
// of valid grammar, the two things the model refuses besides.
std::string unreadable_reason(std::string_view text) {
  if (auto v = tarvo::json::validate(text); !v) return v.error().message;
  return "a text that is not UTF-8 or a number beyond the range of a double";
}

// The stream key of a message. `parsed` (may be null) is what read_fields
// made of the same value: when cleaning and cutting leave the value as it
// was and it is an object, the second parse would give the same document, so
// its key is taken from there.
std::string stream_key(const ShapeContext& ctx, const ShapeMessage& msg, const Fields* parsed) {
  const std::string_view text = msg.value;
  const std::string& TARVODEBUG = ctx.tarvodebug;
  const bool array_form = contains(text, "_array_");
  std::string s = core::printable_only(text);
  if (s.find('\\') != std::string::npos) s = keep_json_escapes(s);

  if (!array_form) {
    const auto last = s.rfind('}');
    if (last != std::string::npos) s.resize(last + 1);
  } else {
    const auto bracket = s.rfind(']');
    if (bracket != std::string::npos) {
      const auto brace = s.find('}', bracket);
      if (brace != std::string::npos) s.resize(brace + 1);
    }
  }
  if (s.size() <= 1) return {};
  if (parsed != nullptr && parsed->object && s == text) {
    if (parsed->Topic) return *parsed->Topic;
    if (parsed->Topicid) return "topicid" + std::to_string(*parsed->Topicid) + "_";
    return {};
  }

  const bool debug = TARVODEBUG == "1" || TARVODEBUG == "2";
  auto report = [&](const std::string& err, const std::string& shown) {
    if (!debug) return;
    detail::log(detail::Level::Error, detail::Gate::None, TARVODEBUG,
                "ParseFormattype Error=" + err + "; formattype=3 Topic=" + ctx.topic +
                    ", Filter=" + ctx.filter + " in offset=" + std::to_string(msg.offset) +
                    ", Partition = " + std::to_string(msg.partition) +
                    ", lastoffset=" + std::to_string(ctx.smainoffset));
    detail::print_raw("THIS JSON HAS ERROR= " + shown);
  };

  if (s.back() != '}') {
    if (debug) {
      const std::string probe = s + "\"}";
      if (nlohmann::json::parse(probe, nullptr, false).is_discarded())
        report(unreadable_reason(probe), s);
    }
    return {};
  }
  nlohmann::json doc = nlohmann::json::parse(s, nullptr, false);
  if (doc.is_discarded()) {
    report(unreadable_reason(s), s);
    return {};
  }
  if (!doc.is_object()) return {};
  if (auto it = doc.find("Topic"); it != doc.end() && it->is_string())
    return it->get<std::string>();
  if (auto it = doc.find("Topicid"); it != doc.end()) {
    if (auto n = whole_number(*it)) return "topicid" + std::to_string(*n) + "_";
  }
  return {};
}

}  // namespace

std::string ParseFormattype(const ShapeContext& ctx, const ShapeMessage& msg) {
  return stream_key(ctx, msg, nullptr);
}

std::string ParseFormattype(std::string_view text, const std::string& TARVODEBUG,
                            const std::string& topic, const std::string& FILTER,
                            std::int64_t lastoffset, std::int32_t partition,
                            std::int64_t smainoffset, int formattype, std::int64_t topicid) {
  ShapeContext ctx;
  ctx.formattype = formattype;
  ctx.topic = topic;
  ctx.filter = FILTER;
  ctx.topicid = topicid;
  ctx.tarvodebug = TARVODEBUG;
  ctx.smainoffset = smainoffset;
  return ParseFormattype(ctx,
                         ShapeMessage{.value = text, .offset = lastoffset, .partition = partition});
}

namespace {

struct SortItem {
  long double key;
  std::string record;
};

// The time key and canonical record of each element, read with the SIMD
// view: nullopt when the view cannot read the text exactly as the document
// model does, or holds something the model path treats its own way (an
// unsigned time beyond the signed range, "data" that is not a list).
std::optional<std::vector<SortItem>> items_by_view(std::string_view wrapped) {
  auto view = tarvo::json::View::read(wrapped);
  if (!view || !view->root().is_object()) return std::nullopt;
  const auto list = view->root().find("data");
  if (!list || !list->is_array()) return std::nullopt;
  std::vector<SortItem> items;
  bool readable = true;
  list->each_element([&](tarvo::json::Node el) {
    if (!readable) return;
    long double key = 0;
    if (el.is_object()) {
      if (auto t = el.find("Unixtime")) {
        switch (t->kind()) {
          case tarvo::json::Node::Kind::integer:
            key = static_cast<long double>(t->integer());
            break;
          case tarvo::json::Node::Kind::floating:
            key = static_cast<long double>(t->number());
            break;
          case tarvo::json::Node::Kind::unsigned_integer:
            readable = false;
            return;
          default:
            break;
        }
      }
    }
    std::string record;
    tarvo::json::write_canonical(record, el);
    items.push_back({key, std::move(record)});
  });
  if (!readable) return std::nullopt;
  return items;
}

std::optional<std::vector<SortItem>> items_by_model(const std::string& wrapped) {
  auto doc = nlohmann::json::parse(wrapped, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto& list = doc["data"];
  if (!list.is_array()) return std::nullopt;
  std::vector<SortItem> items;
  items.reserve(list.size());
  for (const auto& el : list) {
    long double key = 0;
    if (el.is_object()) {
      if (auto it = el.find("Unixtime"); it != el.end()) {
        if (it->is_number_integer())
          key = static_cast<long double>(it->get<long long>());
        else if (it->is_number_float())
          key = static_cast<long double>(it->get<double>());
      }
    }
    auto written = tarvo::json::write(el);
    if (!written) return std::nullopt;
    items.push_back({key, std::move(*written)});
  }
  return items;
}

}  // namespace

std::string SortJsonarray(std::string_view text, long long maxitems) {
  if (text.empty() || maxitems <= 0) return std::string(text);
  if (!contains(text, "Unixtime") && !contains(text, "Topic") && !contains(text, "Topicid"))
    return std::string(text);
  std::string wrapped;
  wrapped.reserve(text.size() + 12);
  wrapped = "{\"data\":[";
  wrapped.append(text.substr(0, text.size() - 1));
  wrapped += "]}";
  // A window is read with the SIMD view (several times faster than the
  // document model, same values and same written records); texts it cannot
  // read exactly go through the model.
  auto read = items_by_view(wrapped);
  if (!read) read = items_by_model(wrapped);
  if (!read) return std::string(text);
  const std::vector<SortItem>& items = *read;

  // Identical records collapse into the later one; records that differ all stay.
  std::unordered_map<std::string_view, std::size_t> last_of;
  last_of.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); i++) last_of[items[i].record] = i;
  std::vector<const SortItem*> kept;
  kept.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); i++)
    if (last_of[items[i].record] == i) kept.push_back(&items[i]);
  std::stable_sort(kept.begin(), kept.end(),
                   [](const SortItem* a, const SortItem* b) { return a->key < b->key; });
  const std::size_t n = kept.size();
  const std::size_t from =
      static_cast<unsigned long long>(maxitems) >= n ? 0 : n - static_cast<std::size_t>(maxitems);
  std::size_t size = 0;
  for (std::size_t i = from; i < n; i++) size += kept[i]->record.size() + 1;
  std::string out;
  out.reserve(size);
  for (std::size_t i = from; i < n; i++) {
    out += kept[i]->record;
    out += ',';
  }
  return out;
}

std::string generated_time_text(std::int64_t unix_nanos) {
  return common::rfc3339_millis_text(unix_nanos);
}

}  // namespace tarvo::kafka
