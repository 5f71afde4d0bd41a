// Record creation: topics (51, 52), producer id lookup (511), consumers (5),
// and the algorithm record, first-use date and bucket listing (1 to 4).
//
// A record is written in one transaction: either every key of it reaches the
// file or none does, and a registration that fails reports the failure
// instead of handing out an id for a record that is not there.
#include <charconv>
#include <cmath>
#include <ctime>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "common/time_text.hpp"
#include "json/json.hpp"
#include "tarvodb/answers.hpp"
#include "tarvodb/ops.hpp"

namespace tarvo::tarvodb {
namespace {

using KeyValues = std::vector<std::pair<std::string_view, std::string>>;

// Runs inside the caller's write transaction, so the record stands or falls with it. Keys are
// views, so the names in kvs must outlive the call; the callers here use literals. The after_put
// hook runs between puts and therefore sees a record half written.
void put_record(Txn& t, const std::string& bucket, const KeyValues& kvs) {
  t.create_bucket(bucket);
  for (const auto& [k, v] : kvs) {
    t.put(bucket, k, v);
    after_put(bucket, k);
  }
}

std::string decimal(std::int64_t v) {
  return std::to_string(v);
}

// A single-precision value in exponent form with the fewest digits that read
// back to it: 0.95 -> "9.5E-01".
std::string exponent_form(double d) {
  // The digits are chosen for the float, not the double, so extra precision is dropped first:
  // 0.123456789 gives "1.2345679E-01".
  const float f = static_cast<float>(d);
  // to_chars would spell these values "nan" and "inf", so the stored spellings are settled before
  // it is called.
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  // The shortest scientific form of a float is far below 64 characters. Should to_chars report an
  // error, the range is empty and so is the text.
  std::string s(buf, ec == std::errc() ? p : buf);
  for (char& c : s)
    if (c == 'e') c = 'E';
  return s;
}

std::string local_date() {
  return common::date_now();
}

// Both logs the failure and builds the error to return. Call it after the transaction has ended: a
// line added inside the callback is dropped when the transaction runs again.
RegistryError id_failure(Lines& lines, std::string_view what) {
  std::string msg = "the random source failed; no " + std::string(what) + " was made";
  lines.error("Opendb tarvodb - " + msg);
  return RegistryError{RegistryErrorKind::kIdSourceFailed, msg};
}

// A topic's registration in one write: `existing` reads the producer id the
// bucket already holds (and does what an existing topic calls for in the same
// transaction); a topic that has one answers it and writes nothing, otherwise
// the record is written with the fresh id. No fresh id (the random source
// failed): nothing is written and the failure is reported.
OpResult create_topic_record(OpContext& ctx, const std::string& bucket, const KeyValues& record,
                             const std::optional<std::string>& id,
                             const std::function<std::string(Txn&)>& existing) {
  // Assigned anew on each run of the callback, so a transaction that runs twice answers with what
  // its last run read.
  std::string found;
  auto r = ctx.write([&](Txn& t) {
    found = existing(t);
    // The lookup and the write share one transaction, so no other writer can register the topic
    // between them.
    if (found.empty() && id) put_record(t, bucket, record);
  });
  if (!r) return std::unexpected(r.error());
  // Tested before the missing id, so an existing topic is still answered when the random source
  // failed. The stored id fills both result fields, while a new topic's reply leaves the first one
  // nullopt.
  if (!found.empty()) return OpendbResult{found, found};
  if (!id) return std::unexpected(id_failure(ctx.lines, "producer id"));
  return reply(*id);
}

// Id and topic pass through quote_text, so a quote or backslash in a topic name cannot break the
// JSON.
std::string consumer_reply(std::string_view id, std::string_view topic) {
  std::string out = "{\"Consumerid\":";
  out += json::quote_text(id);
  out += ",\"Topic\":";
  out += json::quote_text(topic);
  out += "}";
  return out;
}

OpResult register_topic(OpContext& ctx) {  // code 51
  const Args& a = ctx.args;
  const std::string zookeeper = zookeeper_setting();
  const std::string bucket = "TopicId-" + ctx.bkname;
  // Drawn before the transaction, so a second run of the callback writes the same id that is
  // answered later. For a topic that already exists the fresh id is simply dropped.
  const std::optional<std::string> id = new_id("ProducerId-");

  const std::string server = a.text("Zundaalgoserver");
  // One switch for three keys: without a server, the port and microservice arguments are ignored.
  // Zundaport 8080 with no Zundaalgoserver is stored as an empty port, and server and microservice
  // both read "not accessed".
  const bool has_server = !server.empty();
  const KeyValues record = {
      {"Companyname", a.text("Companyname")},
      {"Brokerhost", a.text("Brokerhost")},
      {"Brokerport", decimal(a.integer("Brokerport"))},
      {"CreatedOn", a.text("Created")},
      {"Producerid", id.value_or("")},
      {"Zundaalgokey", a.text("Zundaalgokey")},
      // The token itself is never kept; the mask only says one was given.
      {"Zundatoken", a.text("Zundatoken").empty() ? "" : "********************"},
      {"Contactname", a.text("Contactname")},
      {"Contactemail", a.text("Contactemail")},
      {"Location", a.text("Location")},
      {"Description", a.text("Description")},
      {"LastWriteToTopic", ""},
      {"Algotopic", a.text("Algotopic")},
      {"ZUNDAALGOSERVER", has_server ? server : "not accessed"},
      {"ZUNDAPORT", has_server ? decimal(a.integer("Zundaport")) : ""},
      {"ZUNDAMICROSERVICE", has_server ? a.text("Zundamicroservice") : "not accessed"},
      {"Zookeeper", zookeeper},
      {"Replicationfactor", decimal(a.integer("Replicationfactor"))},
      {"Partitions", decimal(a.integer("Partitions"))},
      {"Isactive", "1"},
      {"Dependentvariable", a.text("Dependentvariable")},
      {"Activewritedays", "0"},
      {"Independentvariables", a.text("Independentvariables")},
  };

  // A bucket that exists but holds no Producerid returns empty text here, so create_topic_record
  // goes on to write the full record into it.
  return create_topic_record(ctx, bucket, record, id, [&](Txn& t) {
    // Leaves before the info line, which is logged only for a bucket that is already there.
    if (!t.has_bucket(bucket)) return std::string();
    std::string existing = value_or_empty(t, bucket, "Producerid");
    ctx.lines.info("Opendb Producerid - " + existing + " for topic - " + bucket);
    if (!existing.empty()) ctx.lines.warn("Opendb Topic already exists: " + existing);
    return existing;
  });
}

OpResult register_stream_topic(OpContext& ctx) {  // code 52
  const Args& a = ctx.args;
  const std::string zookeeper = zookeeper_setting();
  const std::string bucket = "TopicId-" + ctx.bkname;
  const std::optional<std::string> id = new_id("ProducerId-");
  const KeyValues record = {
      {"Companyname", a.text("Companyname")},
      {"Brokerhost", a.text("Brokerhost")},
      {"Brokerport", decimal(a.integer("Brokerport"))},
      {"CreatedOn", a.text("Created")},
      {"Producerid", id.value_or("")},
      {"Contactname", a.text("Contactname")},
      {"Contactemail", a.text("Contactemail")},
      {"Location", a.text("Location")},
      {"Description", a.text("Description")},
      {"LastWriteToTopic", ""},
      {"Algotopic", a.text("Algotopic")},
      {"Algotopicstojoin", a.text("Algotopicstojoin")},
      {"Zookeeper", zookeeper},
      {"Replicationfactor", decimal(a.integer("Replicationfactor"))},
      {"Partitions", decimal(a.integer("Partitions"))},
      {"Isactive", "1"},
  };

  // An existing stream topic keeps its id and the rest of its record; only its join list is
  // replaced, in the same transaction that found it.
  return create_topic_record(ctx, bucket, record, id, [&](Txn& t) {
    // A missing bucket reads as empty text, so no separate has_bucket test is needed.
    std::string existing = value_or_empty(t, bucket, "Producerid");
    if (!existing.empty()) t.put(bucket, "Algotopicstojoin", a.text("Algotopicstojoin"));
    return existing;
  });
}

OpResult lookup_producer_id(OpContext& ctx) {  // code 511
  const std::string bucket = "TopicId-" + ctx.bkname;
  OpendbResult out;
  auto r = ctx.read([&](Txn& t) {
    if (t.has_bucket(bucket)) {
      std::string id = value_or_empty(t, bucket, "Producerid");
      ctx.lines.info("Opendb Producerid - " + id + " for topic - " + bucket);
      // The id goes into the first result field and the second stays nullopt. A bucket without a
      // Producerid gives empty text, which differs from the not-found answer below.
      out = OpendbResult{id, std::nullopt};
    } else {
      out = OpendbResult{std::string(kAnswerProducerNotFound), std::nullopt};
    }
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

OpResult subscribe_consumer(OpContext& ctx) {  // code 5
  const Args& a = ctx.args;
  const std::string zookeeper = zookeeper_setting();
  const std::optional<std::string> id = new_id("ConsumerId-");
  const std::string email = a.text("Contactemail");
  const std::string topic = a.text("Algotopic");
  const std::string group = a.text("Groupid");

  // The callback sets this on every path it can return by, and it is read only after the write has
  // succeeded. Replies are built outside the transaction, so a second run cannot leave behind the
  // result of the first.
  enum class Outcome { kReused, kNoTopic, kNoId, kIdTaken, kCreated } outcome{};
  std::string reused;
  auto r = ctx.write([&](Txn& t) {
    // An active consumer of the same contact and topic is handed out again;
    // the last one in name order wins.
    std::optional<std::string> remembered;
    t.for_each_bucket([&](const std::string& name) {
      // Topics, groups and consumers are buckets of one store, so the name is what picks out the
      // consumers.
      if (name.find("ConsumerId-") == std::string::npos) return;
      if (value_or_empty(t, name, "Contactemail") != email ||
          value_or_empty(t, name, "Algotopic") != topic)
        return;
      auto cid = t.get(name, "Consumerid");
      // Consumers whose Isactive is not "1" are passed over, so a contact whose only record was
      // switched off gets a new id. Each match overwrites the one before.
      if (cid && is_active(t, name)) remembered = *cid;
    });
    // A match with an empty Consumerid cannot be handed out and leads on to a new record.
    if (remembered && !remembered->empty()) {
      reused = *remembered;
      outcome = Outcome::kReused;
      return;
    }

    std::string producer, group_id;
    // With a Groupid, the Producerid argument is stored as given and the topic's bucket is not
    // looked up. Without one, the topic must exist, its stored producer id is used and the group
    // becomes "n/a".
    if (!group.empty()) {
      producer = a.text("Producerid");
      group_id = group;
    } else {
      const std::string bucket = "TopicId-" + topic;
      ctx.lines.plain(bucket);
      std::string answer;
      if (!t.has_bucket(bucket)) {
        ctx.lines.warn("Opendb tarvodb no bucket");
        answer = "ERROR";
      } else {
        answer = value_or_empty(t, bucket, "Producerid");
      }
      // "ERROR" doubles as the marker for a missing bucket, so a topic whose stored Producerid is
      // that very text is refused too.
      if (answer == "ERROR") {
        ctx.lines.error("Opendb tarvodb topic does not exist - " + answer);
        outcome = Outcome::kNoTopic;
        return;
      }
      producer = answer;
      group_id = "n/a";
    }
    // Checked this late so that a failed random source matters only when a new record is really
    // needed; reuse and the missing-topic answer come first.
    if (!id) {
      outcome = Outcome::kNoId;
      return;
    }
    // A fresh id never names an existing record; should it, the record is
    // someone else's and is left alone.
    if (t.has_bucket(*id)) {
      outcome = Outcome::kIdTaken;
      return;
    }
    // The bucket is named by the consumer id itself. That is why codes 6, 7 and 10 can use their
    // Consumerid argument directly as a bucket name.
    put_record(t, *id,
               {
                   {"Companyname", a.text("Companyname")},
                   {"Brokerhost", a.text("Brokerhost")},
                   {"Brokerport", decimal(a.integer("Brokerport"))},
                   {"CreatedOn", a.text("Created")},
                   {"Consumerid", *id},
                   {"Producerid", producer},
                   {"Groupid", group_id},
                   {"Contactname", a.text("Contactname")},
                   {"Contactemail", email},
                   {"Location", a.text("Location")},
                   {"Description", a.text("Description")},
                   {"LastReadofTopic", ""},
                   {"LastOffsetReadofTopic", ""},
                   {"Algotopic", topic},
                   {"Zookeeper", zookeeper},
                   {"Isactive", "1"},
                   {"Activereaddays", "0"},
               });
    outcome = Outcome::kCreated;
  });
  if (!r) {
    // The subscription's failure is also printed bare, ahead of its log line.
    ctx.lines.truncate(ctx.lines.mark() - 1);
    ctx.lines.plain("ERROR " + r.error().message);
    ctx.lines.error("Opendb tarvodb - " + r.error().message);
    return std::unexpected(r.error());
  }
  switch (outcome) {
    case Outcome::kReused:
      return reply(consumer_reply(reused, topic));
    case Outcome::kNoTopic:
      return reply(std::string(kAnswerTopicMissing));
    case Outcome::kNoId:
      return std::unexpected(id_failure(ctx.lines, "consumer id"));
    case Outcome::kIdTaken: {
      std::string msg = "consumer id " + *id + " is taken already";
      ctx.lines.error("Opendb tarvodb - " + msg);
      // Reported as a failed write, since no record was made and the id must not be handed out.
      return std::unexpected(RegistryError{RegistryErrorKind::kWriteFailed, msg});
    }
    case Outcome::kCreated:
      break;
  }
  // Only kCreated gets here, and it is set after the callback has checked that id holds a value.
  return reply(consumer_reply(*id, topic));
}

OpResult write_algorithm(OpContext& ctx) {  // code 1
  const Args& a = ctx.args;
  const KeyValues record = {
      {"Algokey", a.text("Algokey")},
      {"Algo", a.text("Algo")},
      {"DependentVariable", a.text("DependentVariable")},
      {"Filename", a.text("Filename")},
      {"TestResultsFile", a.text("TestResultsFile")},
      {"Fieldnames", a.text("Fieldnames")},
      {"Forecastaccuracy", exponent_form(a.number("Forecastaccuracy"))},
      {"Deployed", decimal(a.integer("Deployed"))},
      {"DeployedTo", a.text("DeployedTo")},
      {"Created", a.text("Created")},
  };
  // The bucket is the bare name from the context, with no prefix added. There is no check for an
  // earlier record, so a repeated call puts the same keys again.
  auto r = ctx.write([&](Txn& t) { put_record(t, ctx.bkname, record); });
  if (!r) return std::unexpected(r.error());
  return no_bytes();
}

OpResult write_first_date(OpContext& ctx) {  // code 2
  // Taken before the transaction, so every run of the callback stores the same date.
  const std::string date = local_date();
  auto r = ctx.write([&](Txn& t) {
    t.create_bucket(ctx.bkname);
    t.put(ctx.bkname, "FirstDate", date);
  });
  if (!r) return std::unexpected(r.error());
  return no_bytes();
}

OpResult read_first_date(OpContext& ctx) {  // code 3
  std::string date;
  auto r = ctx.read([&](Txn& t) {
    if (t.has_bucket(ctx.bkname)) {
      date = value_or_empty(t, ctx.bkname, "FirstDate");
    } else {
      // A missing bucket and a missing key both answer with an empty Firstdate; only the missing
      // bucket is also logged.
      ctx.lines.warn("Opendb tarvodb no bucket");
      date.clear();
    }
  });
  if (!r) return std::unexpected(r.error());
  return reply("{\n \"Firstdate\": " + json::quote_text(date) + "\n}");
}

OpResult list_buckets(OpContext& ctx) {  // code 4
  std::string text;
  auto r = ctx.read([&](Txn& t) {
    // Text and counter restart with each run of the callback; otherwise a second run would append
    // the list to itself. Buckets a and b give "{key1:a,key2:b}".
    text.clear();
    int n = 1;
    t.for_each_bucket(
        [&](const std::string& name) { text += "key" + std::to_string(n++) + ":" + name + ","; });
  });
  if (!r) return std::unexpected(r.error());
  // Removes the comma after the last entry. The guard matters for a store without buckets, as
  // pop_back on an empty string is undefined; the reply is then "{}".
  if (!text.empty()) text.pop_back();
  text = "{" + text + "}";
  ctx.lines.plain(text);
  return reply(text);
}

}  // namespace

// Keep this list in step with the switch in op_create. A code named only here would fall to the
// default there and answer with no bytes.
bool is_create_code(std::int64_t code) {
  switch (code) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 51:
    case 52:
    case 511:
      return true;
    default:
      return false;
  }
}

OpResult op_create(std::int64_t code, OpContext& ctx) {
  switch (code) {
    case 1:
      return write_algorithm(ctx);
    case 2:
      return write_first_date(ctx);
    case 3:
      return read_first_date(ctx);
    case 4:
      return list_buckets(ctx);
    case 5:
      return subscribe_consumer(ctx);
    case 51:
      return register_topic(ctx);
    case 52:
      return register_stream_topic(ctx);
    case 511:
      return lookup_producer_id(ctx);
    default:
      return no_bytes();
  }
}

}  // namespace tarvo::tarvodb
