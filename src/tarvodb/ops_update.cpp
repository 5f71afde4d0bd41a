// Updates and lookups of one record: status switches, checks, edits, group
// creation, usage counters, model variables, secrets, alerts text, deletion.
#include <utility>

#include "json/json.hpp"
#include "tarvodb/answers.hpp"
#include "tarvodb/ops.hpp"

namespace tarvo::tarvodb {
namespace {

constexpr std::string_view kMask = "********************";

// Codes 6, 11, 14, 33, 331, 34, 35, 36, 37: one record's Isactive.
OpResult set_status(std::int64_t code, OpContext& ctx) {
  // Works in two switches around one transaction: the first picks the record and the new value,
  // the second turns "found or not" into the answer of that code. Only code 6 names its record by
  // an argument; the others use the name in the context.
  std::string bucket = ctx.bkname;
  std::string value;
  switch (code) {
    case 6:
      bucket = ctx.args.text("Consumerid");
      // Any non-zero number reinstates. A missing or null Reinstate reads as 0 and so switches the
      // consumer off.
      value = ctx.args.integer("Reinstate") != 0 ? "1" : "0";
      break;
    case 11:
    case 33:
    case 331:
    case 35:
      value = "0";
      break;
    case 14:
    case 34:
    case 36:
      value = "1";
      break;
    default:  // 37 only tells whether the record exists
      break;
  }
  bool found = false;
  auto r = ctx.write([&](Txn& t) {
    found = t.has_bucket(bucket);
    // Empty value means "leave the record alone", which is how code 37 gets by with the same
    // callback. A missing bucket is not created.
    if (found && !value.empty()) t.put(bucket, "Isactive", value);
  });
  if (!r) return std::unexpected(r.error());
  Lines& l = ctx.lines;
  // Codes 6, 11 and 14 answer with text in both cases. The remaining codes return no bytes either
  // way, so for them a missing record shows only in the log.
  switch (code) {
    case 6:
      if (found) return reply(std::string(kAnswerSuccess));
      l.error("Opendb tarvodb consumerid does not exist - " + bucket);
      l.error("Opendb tarvodb topic does not exist");
      return reply(std::string(kAnswerTopicMissing));
    case 11:
      if (found) return reply(std::string(kAnswerSuccess));
      l.warn("Opendb tarvodb  no bucket");
      l.error("Opendb tarvodb  topic does not exist");
      return reply(std::string(kAnswerMissing));
    case 14:
      if (found) return reply(std::string(kAnswerSuccess));
      l.warn("Opendb tarvodb  no bucket");
      l.warn("Opendb tarvodb  no bucket");
      return reply(std::string(kAnswerMissing));
    case 33:
    case 34:
      if (!found) l.error("Opendb tarvodb consumerid does not exist - " + bucket);
      return no_bytes();
    case 331:
      if (!found) l.error("Opendb tarvodb producerid does not exist - " + bucket);
      return no_bytes();
    // A new code added to this group in op_update also needs a case in the first switch; without
    // one it changes nothing and is reported as a topic.
    default:  // 35, 36, 37
      if (!found) l.error("Opendb tarvodb topic does not exist - " + bucket);
      return no_bytes();
  }
}

OpResult check_consumer(OpContext& ctx) {  // code 7
  const std::string cid = ctx.args.text("Consumerid");
  const std::string topic = ctx.args.text("Topic");
  OpendbResult out;
  auto r = ctx.read([&](Txn& t) {
    // The tests run from the most basic to the most specific, and each has its own answer: no such
    // consumer gives no bytes, another topic gives the not-authorized text, and only then does the
    // status count.
    if (!t.has_bucket(cid)) {
      out = no_bytes();
    } else if (value_or_empty(t, cid, "Algotopic") != topic) {
      ctx.lines.error("Opendb tarvodb not authorized for this topic:" + topic);
      out = reply(std::string(kAnswerNotAuthorizedPrefix) + topic);
    } else if (is_active(t, cid) && t.has_bucket("TopicId-" + topic)) {
      out = reply(std::string(kAnswerOk));
    } else {
      // Also reached when the consumer is active but the bucket of its topic is gone, although the
      // line speaks only of the consumer.
      ctx.lines.error("Opendb tarvodb " + topic + " with Consumerid=" + cid + " not active");
      out = reply(std::string(kAnswerNotOk));
    }
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

// Kilobyte rule: the total in kilobytes with one decimal; a key not there yet
// starts with this call's bytes (the first period counts like every later
// one), and "0" when there are none.
void add_kilobytes(Txn& t, const std::string& bucket, std::string_view key, double bytes) {
  // With the key missing, 1500 bytes store "1.5"; another 2300 then make "3.8". The sum is rounded
  // to one decimal at each call because the stored text is the only running total.
  auto old = t.get(bucket, key);
  if (!old && bytes == 0) {
    t.put(bucket, key, "0");
    return;
  }
  // Stored text that is not a number counts as 0, so the total restarts from this call's bytes. An
  // existing "0" with no new bytes becomes "0.0".
  t.put(bucket, key, one_decimal((old ? parse_double_or_zero(*old) : 0) + bytes / 1000));
}
// Day rule: a key not there yet starts at "0".
void add_days(Txn& t, const std::string& bucket, std::string_view key, std::int64_t days) {
  // Unlike the kilobytes, the days of the first call are not counted when the key is missing: 2
  // days store "0", and 2 more store "2". Records from codes 5 and 51 already hold "0", so there
  // the first call counts. A topic from code 52 starts without the key.
  auto old = t.get(bucket, key);
  t.put(bucket, key, old ? std::to_string(parse_int_or_zero(*old) + days) : "0");
}

OpResult add_read_usage(OpContext& ctx) {  // code 10
  const Args& a = ctx.args;
  // Reads are counted on the consumer's own record, so the bucket comes from the arguments and not
  // from the context.
  const std::string bucket = a.text("Consumerid");
  bool found = false;
  auto r = ctx.write([&](Txn& t) {
    found = t.has_bucket(bucket);
    // Usage never creates a record. The warning waits until the transaction is over, and the
    // caller gets no bytes in either case.
    if (!found) return;
    t.put(bucket, "LastReadofTopic", a.text("Created"));
    // The offset replaces the stored one, while bytes and days below are added to it as totals of
    // their own.
    t.put(bucket, "LastOffsetReadofTopic", std::to_string(a.integer("Offset")));
    add_kilobytes(t, bucket, "Bytesread(Kb)", a.number("Bytesread"));
    add_days(t, bucket, "Activereaddays", a.integer("Activereaddays"));
  });
  if (!r) return std::unexpected(r.error());
  if (!found) ctx.lines.warn("Opendb tarvodb  no bucket");
  return no_bytes();
}

OpResult add_write_usage(OpContext& ctx) {  // code 12
  const Args& a = ctx.args;
  const std::string& bucket = ctx.bkname;
  // -1 stands for "not given", which lets a given port 0 still be stored. A negative port is
  // treated as not given.
  const std::int64_t port = a.integer_if_given("Zundaport").value_or(-1);
  bool found = false;
  auto r = ctx.write([&](Txn& t) {
    found = t.has_bucket(bucket);
    if (!found) return;
    t.put(bucket, "LastWriteToTopic", a.text("Created"));
    // Empty text keeps the stored server, and the same goes for the microservice below. The
    // argument is called Zundaserver here, but code 51 reads Zundaalgoserver for the same stored
    // key.
    if (const std::string s = a.text("Zundaserver"); !s.empty())
      t.put(bucket, "ZUNDAALGOSERVER", s);
    if (const std::string s = a.text("Zundamicroservice"); !s.empty())
      t.put(bucket, "ZUNDAMICROSERVICE", s);
    if (port >= 0) t.put(bucket, "ZUNDAPORT", std::to_string(port));
    add_kilobytes(t, bucket, "Byteswritten(Kb)", a.number("Byteswritten"));
    add_days(t, bucket, "Activewritedays", a.integer("Activewritedays"));
  });
  if (!r) return std::unexpected(r.error());
  if (!found) ctx.lines.warn("Opendb tarvodb  no bucket");
  return no_bytes();
}

OpResult check_producer(OpContext& ctx) {  // code 13
  const std::string& bucket = ctx.bkname;
  const std::string producer = ctx.args.text("Producerid");
  OpendbResult out;
  auto r = ctx.read([&](Txn& t) {
    // Three answers are possible: no bucket, OK when the topic is active and the ids are equal,
    // and not OK otherwise. An inactive topic and a wrong producer id look the same to the caller.
    if (!t.has_bucket(bucket)) {
      ctx.lines.warn("Opendb tarvodb  no bucket");
      out = reply(std::string(kAnswerNoBucket));
    } else if (is_active(t, bucket) && value_or_empty(t, bucket, "Producerid") == producer) {
      out = reply(std::string(kAnswerOk));
    } else {
      ctx.lines.warn("Opendb tarvodb  not active");
      out = reply(std::string(kAnswerNotOk));
    }
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

OpResult check_group(std::int64_t code, OpContext& ctx) {  // codes 131, 132
  const std::string& bucket = ctx.bkname;
  OpendbResult out;
  auto r = ctx.read([&](Txn& t) {
    const bool present = t.has_bucket(bucket);
    if (present && is_active(t, bucket)) {
      out = reply(std::string(kAnswerOk));
      return;
    }
    // Both codes answer not OK for a missing bucket, but 131 does so silently and 132 logs it. A
    // record that exists but is inactive is logged by both.
    if (present || code == 132) ctx.lines.warn("Opendb tarvodb  not active");
    out = reply(std::string(kAnswerNotOk));
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

// Codes 15 and 16: the fields given non-empty replace the stored ones.
OpResult edit_record(std::int64_t code, OpContext& ctx) {
  const Args& a = ctx.args;
  const std::string& bucket = ctx.bkname;
  std::vector<std::string_view> fields = {"Companyname",  "Location",    "Contactname",
                                          "Contactemail", "Description", "Brokerhost"};
  // Only code 16 can move a record to another group; a Groupid sent with code 15 is ignored.
  if (code == 16) fields.push_back("Groupid");
  bool found = false;
  auto r = ctx.write([&](Txn& t) {
    found = t.has_bucket(bucket);
    if (!found) return;
    for (std::string_view f : fields)
      if (const std::string v = a.text(f); !v.empty()) t.put(bucket, f, v);
    // Written on every successful edit, even when no field was given. The time comes from the
    // caller's Created argument, not from the clock.
    t.put(bucket, "Updated", a.text("Created"));
    // Presence decides here, not the value: a given 0 is stored, while a missing or null port
    // keeps the old one.
    if (auto port = a.integer_if_given("Brokerport"))
      t.put(bucket, "Brokerport", std::to_string(*port));
    if (code == 15) {
      // A missing Partition reads as 0 and leaves the count alone, and so does 1. The argument is
      // Partition but the stored key is Partitions, the one code 51 writes and codes 22 and 31
      // read.
      if (const std::int64_t p = a.integer("Partition"); p > 1)
        t.put(bucket, "Partitions", std::to_string(p));
    }
  });
  if (!r) return std::unexpected(r.error());
  if (found) return reply(std::string(kAnswerSuccess));
  if (code == 15) {
    ctx.lines.warn("Opendb tarvodb  no bucket");
    ctx.lines.warn("Opendb tarvodb topic does not exist");
    return reply(std::string(kAnswerTopicMissing));
  }
  // Code 16 shares the update above but speaks of a consumer, and answers with its own missing
  // text.
  ctx.lines.warn("Opendb tarvodb consumerid does not exist");
  ctx.lines.warn("Opendb tarvodb consumerid does not exist");
  return reply(std::string(kAnswerConsumerMissing));
}

OpResult topic_exists_warning(OpContext& ctx) {  // code 151
  const std::string& bucket = ctx.bkname;
  OpendbResult out;
  auto r = ctx.read([&](Txn& t) {
    if (!t.has_bucket(bucket)) {
      // No bytes means the name is free, so the caller is warned only when there is something to
      // warn about.
      out = no_bytes();
      return;
    }
    ctx.lines.warn("Opendb tarvodb topic already exists");
    // Eight is the length of "TopicId-": "TopicId-sales" becomes "sales". The prefix is cut by
    // length without being compared, and a name of eight characters or fewer gives an empty topic.
    const std::string topic = bucket.size() > 8 ? bucket.substr(8) : std::string();
    out = OpendbResult{"{\"WARN\":\"Topic already exists\",\"ProducerId\":" +
                           json::quote_text(value_or_empty(t, bucket, "Producerid")) +
                           ",\"Topic\":" + json::quote_text(topic) + "}",
                       std::nullopt};
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

OpResult topic_details(OpContext& ctx) {  // code 17
  // For this code the context's name holds JSON text, not a bucket name. Exceptions are switched
  // off, so bad text comes back as a discarded value and is handled as an ordinary problem.
  nlohmann::json doc = nlohmann::json::parse(ctx.bkname, nullptr, false);
  std::string problem;
  if (doc.is_discarded()) {
    problem = "the text is not JSON";
  } else if (!doc.is_array()) {
    problem = "expected an array of products, not " + std::string(doc.type_name());
  } else {
    // The whole array is checked before the store is touched, so one bad product means no reply at
    // all and not a partial one. Null elements, and a null or missing Name or Topic, pass.
    for (const auto& el : doc) {
      if (el.is_null()) continue;
      if (!el.is_object()) {
        problem = "a product is " + std::string(el.type_name()) + ", not an object";
        break;
      }
      auto name = el.find("Name");
      if (name != el.end() && !name->is_null() && !name->is_string()) {
        problem = "product Name must be a string";
        break;
      }
      auto topic = el.find("Topic");
      if (topic != el.end() && !topic->is_null() && !topic->is_number_integer()) {
        problem = "product Topic must be a whole number";
        break;
      }
    }
  }
  if (!problem.empty()) {
    ctx.lines.warn("Opendb tarvodb - There was an error decoding the json. err = " + problem);
    return no_bytes();
  }
  std::vector<std::string> entries;
  auto r = ctx.read([&](Txn& t) {
    // Cleared, like the counter below, so that a second run of the callback does not list the
    // topics twice.
    entries.clear();
    int n = 0;
    for (const auto& el : doc) {
      std::string name;
      if (el.is_object()) {
        auto it = el.find("Name");
        // A null element or a missing Name leaves the name empty, and the lookup then asks for the
        // bucket "TopicId-".
        if (it != el.end() && it->is_string()) name = it->get<std::string>();
      }
      const std::string bucket = "TopicId-" + name;
      if (!t.has_bucket(bucket)) continue;
      // Numbers only the topics found, ignoring the Topic sent in. If the first of three products
      // has no bucket, the other two come out as 1 and 2.
      ++n;
      std::string e = "{\"Topic\":" + std::to_string(n) + ",\"Name\":" + json::quote_text(name);
      for (std::string_view k :
           {"Companyname", "Contactname", "Contactemail", "Description", "Dependentvariable",
            "Independentvariables", "Location", "CreatedOn"}) {
        e += ",\"";
        e += k;
        e += "\":" + json::quote_text(value_or_empty(t, bucket, k));
      }
      // Isactive goes in without quotes, as a number, where the stored text allows it; bare_value
      // quotes anything else, including the empty text of a missing key.
      e += ",\"Isactive\":" + bare_value(value_or_empty(t, bucket, "Isactive")) + "}";
      entries.push_back(std::move(e));
    }
  });
  if (!r) return std::unexpected(r.error());
  // An empty input array and a list without a single known topic both answer with an empty object,
  // not an empty array.
  if (entries.empty()) return reply("{}");
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ",";
    out += entries[i];
  }
  return reply(out + "]");
}

OpResult exists_test(std::int64_t code, OpContext& ctx) {  // codes 18, 20
  bool found = false;
  auto r = ctx.read([&](Txn& t) { found = t.has_bucket(ctx.bkname); });
  if (!r) return std::unexpected(r.error());
  // Silence means the record exists. The two codes differ only in the text and log level used when
  // it does not.
  if (found) return no_bytes();
  if (code == 18) {
    ctx.lines.warn("Opendb tarvodb topic does not exist");
    return reply(std::string(kAnswerCreateTopicFirst));
  }
  ctx.lines.error("Opendb tarvodb group does not exist");
  return reply(std::string(kAnswerCreateGroupFirst));
}

OpResult create_group(OpContext& ctx) {  // code 19
  const Args& a = ctx.args;
  // The bucket is named by the Groupid argument, and group_name_search later looks for "GroupId-"
  // in that name. An id without it would be stored but not found by codes 23 and 231.
  const std::string bucket = a.text("Groupid");
  auto r = ctx.write([&](Txn& t) {
    t.create_bucket(bucket);
    const std::pair<std::string_view, std::string> kvs[] = {
        {"Groupid", bucket},
        {"Companyname", a.text("Companyname")},
        {"Contactname", a.text("Contactname")},
        {"Contactemail", a.text("Contactemail")},
        {"Location", a.text("Location")},
        {"Topic", a.text("Algotopic")},
        {"Description", a.text("Description")},
        {"Created", a.text("Created")},
        {"Brokerhost", a.text("Brokerhost")},
        {"Brokerport", std::to_string(a.integer("Brokerport"))},
        {"Isactive", "1"},
        {"Groupname", a.text("Groupname")},
    };
    // The Algotopic argument ends up under the key Topic, which is where code 241 reads it.
    for (const auto& [k, v] : kvs) t.put(bucket, k, v);
  });
  if (!r) return std::unexpected(r.error());
  return no_bytes();
}

OpResult consumers_per_partition(OpContext& ctx) {  // code 22
  const std::string group = ctx.args.text("Groupid");
  bool found = false;
  std::int64_t p = 0, c = 0;
  auto r = ctx.read([&](Txn& t) {
    found = t.has_bucket(ctx.bkname);
    if (!found) return;
    // A missing or unreadable partition count becomes 0, so even a single active consumer is then
    // reported as too many.
    p = parse_int_or_zero(value_or_empty(t, ctx.bkname, "Partitions"));
    // Reset here and not only at the declaration, because a second run would otherwise count each
    // consumer twice.
    c = 0;
    t.for_each_bucket([&](const std::string& name) {
      if (name.find("ConsumerId-") != std::string::npos && is_active(t, name) &&
          value_or_empty(t, name, "Groupid") == group)
        ++c;
    });
  });
  if (!r) return std::unexpected(r.error());
  if (!found) {
    ctx.lines.warn("Opendb tarvodb  no bucket");
    return no_bytes();
  }
  std::string warning;
  // Equal counts give no bytes. With 3 partitions and 5 consumers the text says that 2 may sit
  // idle; with 3 and 1 it gives the two counts only.
  if (c > p) {
    warning = "Too many consumers.  You have " + std::to_string(p) +
              " partitions in this topic, and " + std::to_string(c) + " consumers - " +
              std::to_string(c - p) + " consumers may sit idle";
  } else if (c < p) {
    warning = "Too few consumers.  You have " + std::to_string(p) +
              " partitions in this topic, and " + std::to_string(c) + " consumers";
  } else {
    return no_bytes();
  }
  std::string object = "{\"WARNING\":" + json::quote_text(warning) + "}";
  ctx.lines.warn("Opendb tarvodb - " + object);
  return reply(object);
}

OpResult group_name_search(std::int64_t code, OpContext& ctx) {  // codes 23, 231
  std::string match, match_name;
  auto r = ctx.read([&](Txn& t) {
    // match decides whether there is a result, so clearing it is enough: match_name is set
    // together with it and is not read when match is empty.
    match.clear();
    t.for_each_bucket([&](const std::string& name) {
      if (name.find("GroupId-") == std::string::npos) return;
      std::string gn = value_or_empty(t, name, "Groupname");
      // The comparison is exact, including case. With several groups of the same name, the last
      // one visited wins.
      if (!gn.empty() && gn == ctx.bkname) {
        match = name;
        match_name = std::move(gn);
      }
    });
  });
  if (!r) return std::unexpected(r.error());
  if (match.empty()) return no_bytes();
  // Code 231 returns the bare group id, while code 23 wraps it in a status object with the name.
  if (code == 231) return reply(match);
  return reply("{\"Status\":\"Group name already exists\",\"Groupid\":" + json::quote_text(match) +
               ",\"Groupname\":" + json::quote_text(match_name) + "}");
}

OpResult single_value(std::int64_t code, OpContext& ctx) {  // codes 24, 241, 242, 31
  std::string bucket = ctx.bkname;
  std::string_view key;
  switch (code) {
    case 24:
      key = "Algotopicstojoin";
      break;
    case 241:
      key = "Topic";
      break;
    case 242:
      key = "Producerid";
      // Only code 242 takes a plain topic name and adds the prefix. The other codes expect the
      // full bucket name.
      bucket = "TopicId-" + ctx.bkname;
      break;
    default:
      key = "Partitions";
      break;
  }
  std::optional<std::string> v;
  auto r = ctx.read([&](Txn& t) { v = t.get(bucket, key); });
  if (!r) return std::unexpected(r.error());
  // The optional is passed on as it is, so a value that is not there stays distinct from one
  // stored as empty text.
  return OpendbResult{std::nullopt, std::move(v)};
}

OpResult store_alerts(OpContext& ctx) {  // code 25
  auto r = ctx.write(
      [&](Txn& t) {
        t.create_bucket("Mainalerts7");
        // The context's name carries the alerts text itself. There is one fixed bucket and key, so
        // each call replaces the text kept before.
        t.put("Mainalerts7", "Qumoalerts", ctx.bkname);
      },
      LineKind::kWarn);
  if (!r) return std::unexpected(r.error());
  return no_bytes();
}

// Code 30: a masked value (or one holding eight asterisks in a row) asks for
// the secret kept before; any other value replaces it.
OpResult secret(OpContext& ctx) {
  const std::string& bucket = ctx.bkname;
  // Without an argument object this is a plain lookup in a read transaction. The name serves as
  // both bucket and key, so each secret has a bucket of its own.
  if (!ctx.args.is_object()) {
    std::optional<std::string> v;
    auto r = ctx.read([&](Txn& t) { v = t.get(bucket, bucket); });
    if (!r) return std::unexpected(r.error());
    return OpendbResult{std::nullopt, std::move(v)};
  }
  const std::string value = ctx.args.text("Value");
  // A partly masked value counts too: "ab********yz" asks for the kept secret and does not replace
  // it.
  const bool masked = value == kMask || value.find("********") != std::string::npos;
  std::string now;
  auto r = ctx.write([&](Txn& t) {
    // Check, lookup and replacement share one write transaction, so the value returned is the one
    // the store holds when it ends.
    if (t.has_bucket(bucket) && masked) {
      now = value_or_empty(t, bucket, bucket);
      return;
    }
    t.create_bucket(bucket);
    t.put(bucket, bucket, value);
    now = value;
  });
  if (!r) return std::unexpected(r.error());
  return reply(now);
}

OpResult store_model(OpContext& ctx) {  // code 38
  const Args& a = ctx.args;
  const std::string bucket = "TopicId-" + a.text("Topic");
  auto r = ctx.write([&](Txn& t) {
    // A model is attached only to a topic that exists. For an unknown topic nothing is written or
    // logged, and the caller gets the same empty result.
    if (!t.has_bucket(bucket)) return;
    // Keys must match in case, and read_model asks for this one with the same capital V.
    t.put(bucket, "DependentVariable", a.text("Depvar"));
    t.put(bucket, "Independentvariables", a.text("Indepvar"));
    t.put(bucket, "Algokey", a.text("Algokey"));
    t.put(bucket, "Algo", a.text("Algo"));
    t.put(bucket, "Deployed", std::to_string(a.integer("Deployed")));
  });
  if (!r) return std::unexpected(r.error());
  return no_bytes();
}

OpResult read_model(OpContext& ctx) {  // code 39
  std::optional<std::string> dep, indep, key;
  auto r = ctx.read([&](Txn& t) {
    dep = t.get(ctx.bkname, "DependentVariable");
    indep = t.get(ctx.bkname, "Independentvariables");
    key = t.get(ctx.bkname, "Algokey");
  });
  if (!r) return std::unexpected(r.error());
  // All three keys must be present, though they may hold empty text. A bucket holding only what
  // code 1 writes has no Independentvariables and so gives no bytes. The name must be the full
  // bucket name, prefix included, to reach what store_model wrote.
  if (!dep || !indep || !key) return no_bytes();
  return reply("{\"Depvar\":" + json::quote_text(*dep) + ",\"Indepvar\":" +
               json::quote_text(*indep) + ",\"Algokey\":" + json::quote_text(*key) + "}");
}

OpResult delete_record(OpContext& ctx) {  // code 999
  bool deleted = false;
  // False means there was no such bucket. That is logged as an error below but is not returned as
  // one, so only a failed transaction reaches the caller as a failure.
  auto r = ctx.write([&](Txn& t) { deleted = t.delete_bucket(ctx.bkname); });
  if (!r) {
    // The failure line was written by the context; say which record it was.
    ctx.lines.error("Opendb Cannot delete bucket - " + ctx.bkname + " " + r.error().message);
    return std::unexpected(r.error());
  }
  if (deleted) {
    ctx.lines.info("Opendb bucket deleted - " + ctx.bkname);
  } else {
    ctx.lines.error("Opendb Cannot delete bucket - " + ctx.bkname + " bucket not found");
  }
  return no_bytes();
}

}  // namespace

OpResult op_update(std::int64_t code, OpContext& ctx) {
  switch (code) {
    case 6:
    case 11:
    case 14:
    case 33:
    case 331:
    case 34:
    case 35:
    case 36:
    case 37:
      return set_status(code, ctx);
    case 7:
      return check_consumer(ctx);
    case 10:
      return add_read_usage(ctx);
    case 12:
      return add_write_usage(ctx);
    case 13:
      return check_producer(ctx);
    case 131:
    case 132:
      return check_group(code, ctx);
    case 15:
    case 16:
      return edit_record(code, ctx);
    case 151:
      return topic_exists_warning(ctx);
    case 17:
      return topic_details(ctx);
    case 18:
    case 20:
      return exists_test(code, ctx);
    case 19:
      return create_group(ctx);
    case 22:
      return consumers_per_partition(ctx);
    case 23:
    case 231:
      return group_name_search(code, ctx);
    case 24:
    case 241:
    case 242:
    case 31:
      return single_value(code, ctx);
    case 25:
      return store_alerts(ctx);
    case 30:
      return secret(ctx);
    case 38:
      return store_model(ctx);
    case 39:
      return read_model(ctx);
    case 999:
      return delete_record(ctx);
    // An unknown code counts as success with no bytes, so a code missing from this switch goes
    // unnoticed by the caller.
    default:  // 21 and codes without a row: nothing
      return no_bytes();
  }
}

}  // namespace tarvo::tarvodb
