// Walks over the whole store: counts and totals (8, 81, 82), group details
// (83), consumer and topic details (9), active lists (32, 321) and the alerts
// text (84).
//
// The replies are hand-built JSON (or fragments of it) with a fixed member
// order. Stored texts are JSON-escaped as they go in, so a quote in a
// description cannot break the reply that the alert checks parse; ordinary
// values come out byte for byte as stored.
#include <algorithm>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include "common/split.hpp"
#include "common/text.hpp"
#include "json/json.hpp"
#include "tarvodb/ops.hpp"

namespace tarvo::tarvodb {
namespace {

using common::strip_quotes;

// Matches the kind anywhere in the name, not only at its start, so the order of the tests matters
// for a name that holds two kinds: details() would list it as a consumer.
bool contains(std::string_view name, std::string_view kind) {
  return name.find(kind) != std::string_view::npos;
}

// The owner's details every consumer, topic and group record holds; an entry
// lists them (without their stored quotes) only when none is empty.
constexpr std::string_view kOwnerKeys[] = {"Companyname", "Contactname", "Contactemail", "Location",
                                           "Description"};

// The getter v maps a key to its stored text. The test sees that text before strip_quotes, so a
// value made only of quotes still counts as present.
template <typename Get>
bool has_owner(const Get& v) {
  return std::ranges::none_of(kOwnerKeys, [&](std::string_view k) { return v(k).empty(); });
}

std::string or_default(std::string v, std::string_view fallback) {
  return v.empty() ? std::string(fallback) : v;
}

// Builds one entry: {"k":"v","k":bare,...} without blanks.
class Entry {
 public:
  // The value is escaped but the key is copied as it stands, so keys must need no escaping. With
  // blank_before_colon the member opens as "k" :"v" instead of "k":"v".
  Entry& str(std::string_view key, std::string_view value, bool blank_before_colon = false) {
    open(key, blank_before_colon);
    text_ += json::quote_text(value);
    return *this;
  }
  // The type of the member follows the stored text: 9092 goes in as 9092, while an empty text goes
  // in as "".
  Entry& bare(std::string_view key, std::string_view value) {
    open(key, false);
    text_ += bare_value(value);
    return *this;
  }
  // Takes finished JSON and copies it unchecked; group_details uses it to nest an object and an
  // array.
  Entry& raw(std::string_view key, std::string_view json_text) {
    open(key, false);
    text_ += json_text;
    return *this;
  }
  // Writes the members in the order of kOwnerKeys, so reordering that array changes the replies of
  // both group_details and details.
  template <typename Get>
  Entry& owner(const Get& v) {
    for (std::string_view k : kOwnerKeys) str(k, strip_quotes(v(k)));
    return *this;
  }
  // Returns a closed copy and leaves text_ open.
  std::string done() { return text_ + "}"; }

 private:
  void open(std::string_view key, bool blank) {
    // A size of 1 means that only the opening brace is there, so the first member gets no comma:
    // str("a", "x") then bare("b", "5") gives {"a":"x","b":5}.
    text_ += text_.size() == 1 ? "\"" : ",\"";
    text_ += key;
    text_ += blank ? "\" :" : "\":";
  }
  std::string text_ = "{";
};

// Counts the active records of one kind in a single walk. Codes 8 and 81 answer with the count, a
// comma and the summed total; 82 answers with the count alone.
OpResult counts(std::int64_t code, OpContext& ctx) {  // 8, 81, 82
  // Codes other than 8 and 81 fall through to groups, which is right only because op_walk sends
  // nothing but 8, 81 and 82 here. For 82 total_key is set too, but never read.
  const std::string_view kind = code == 8 ? "ConsumerId-" : code == 81 ? "TopicId-" : "GroupId-";
  const std::string_view total_key = code == 8 ? "Bytesread(Kb)" : "Byteswritten(Kb)";
  std::int64_t count = 0;
  double sum = 0;
  auto r = ctx.read([&](Txn& t) {
    // Reset inside the callback, so that a second run of it would not add to the first one's
    // figures.
    count = 0;
    sum = 0;
    t.for_each_bucket([&](const std::string& name) {
      if (!contains(name, kind) || !is_active(t, name)) return;
      ++count;
      // The record is already counted at this point, so one without a stored total still raises
      // the count.
      if (code != 82) sum += parse_double_or_zero(value_or_empty(t, name, total_key));
    });
  });
  if (!r) return std::unexpected(r.error());
  if (code == 82) return reply(std::to_string(count));
  return reply(std::to_string(count) + "," + one_decimal(sum));
}

// Walks the store twice in one read: first to collect the consumer names, then to match every
// listed group against all of them. The work therefore grows with groups times consumers.
OpResult group_details(OpContext& ctx) {  // 83
  std::vector<std::string> entries;
  auto r = ctx.read([&](Txn& t) {
    entries.clear();
    std::vector<std::string> consumers;
    t.for_each_bucket([&](const std::string& name) {
      // Status is not tested, so inactive consumers appear among a group's members and in
      // NumberofConsumers too.
      if (contains(name, "ConsumerId-")) consumers.push_back(name);
    });
    t.for_each_bucket([&](const std::string& g) {
      if (!contains(g, "GroupId-")) return;
      auto v = [&](std::string_view k) { return value_or_empty(t, g, k); };
      // A group that lacks an owner detail or one of the four texts below is left out of the reply
      // without an error.
      if (!has_owner(v)) return;
      for (std::string_view k : {"Topic", "Brokerhost", "Brokerport", "Groupname"})
        if (v(k).empty()) return;
      const std::string group_id = v("Groupid");
      std::vector<std::string> members;
      for (const std::string& c : consumers) {
        // Both ids are compared as stored, quotes included, so a consumer joins a group only if
        // the two records hold the id in the same form.
        if (value_or_empty(t, c, "Groupid") != group_id) continue;
        members.push_back(
            Entry()
                .str("ConsumerId", c)
                .str("GroupId", group_id)
                .str("Contactname", strip_quotes(value_or_empty(t, c, "Contactname")))
                .str("Contactemail", strip_quotes(value_or_empty(t, c, "Contactemail")))
                .str("Brokerhost", value_or_empty(t, c, "Brokerhost"))
                .str("Brokerport", value_or_empty(t, c, "Brokerport"))
                .done());
      }
      // Nested object, for two members {"NumberofConsumers":2,"ConsumerDetails":[{...},{...}]}.
      // The count comes from the same vector as the list, so the two agree.
      const std::string details =
          Entry()
              .raw("NumberofConsumers", std::to_string(members.size()))
              .raw("ConsumerDetails", "[" + common::join(members, ",") + "]")
              .done();
      entries.push_back(Entry()
                            .str("Topic", strip_quotes(v("Topic")))
                            .owner(v)
                            .str("Brokerhost", strip_quotes(v("Brokerhost")))
                            .bare("Brokerport", strip_quotes(v("Brokerport")))
                            .bare("Isactive", v("Isactive"))
                            .str("Createdon", v("Created"))
                            .str("Groupid", group_id)
                            .str("Groupname", strip_quotes(v("Groupname")))
                            .raw("GroupDetails", details)
                            .done());
    });
  });
  if (!r) return std::unexpected(r.error());
  return reply("\"GroupDetails\":[" + common::join(entries, ","));
}

// Lists consumers and topics whatever their status. It runs as a write, although it mostly reads,
// because consumer records without a status are repaired on the way.
OpResult details(OpContext& ctx) {  // 9
  std::vector<std::string> consumers, topics;
  auto r = ctx.write([&](Txn& t) {
    // StoreFile::write runs its callback again after growing a full map; without clearing, entries
    // of the first run would appear twice.
    consumers.clear();
    topics.clear();
    std::vector<std::string> repair;
    t.for_each_bucket([&](const std::string& name) {
      auto v = [&](std::string_view k) { return value_or_empty(t, name, k); };
      // Consumer and topic entries open with the same owner block.
      auto owner_entry = [&] { return Entry().str("AlgoTopic", v("Algotopic")).owner(v); };
      if (contains(name, "ConsumerId-")) {
        std::string active = v("Isactive");
        // The reply uses this local value, since the stored one is still empty during the walk.
        if (active.empty()) {
          active = "1";
          // Only noted here and stored after the walk: for_each_bucket reads its current key again
          // once the callback returns, and LMDB keeps that memory valid only until the next write
          // in the transaction.
          repair.push_back(name);
        }
        // Comes after the repair on purpose of order: a consumer with incomplete owner details
        // gets its status stored but is not listed.
        if (!has_owner(v)) return;
        // The "0" defaults apply only when the key is absent; a key stored with an empty text
        // stays empty.
        consumers.push_back(owner_entry()
                                .str("LastOffsetReadofTopic", v("LastOffsetReadofTopic"))
                                .str("LastReadofTopic", v("LastReadofTopic"))
                                .str("ActiveReadDays", t.get(name, "Activereaddays").value_or("0"))
                                .str("Brokerhost", v("Brokerhost"))
                                .bare("Brokerport", v("Brokerport"))
                                .bare("Isactive", active)
                                .str("Createdon", v("CreatedOn"))
                                .str("Zookeeper", v("Zookeeper"))
                                .str("Consumerid", v("Consumerid"))
                                .str("Producerid", v("Producerid"))
                                .str("Groupid", v("Groupid"))
                                .str("Updated", v("Updated"))
                                .bare("BytesRead(kb)", t.get(name, "Bytesread(Kb)").value_or("0"))
                                .done());
      } else if (contains(name, "TopicId-")) {
        if (!has_owner(v)) return;
        // A topic's missing status is not repaired and goes out as "". The token is never copied
        // into the entry: the reply shows n/a when none is stored and a fixed row of stars
        // otherwise.
        topics.push_back(
            owner_entry()
                .str("Replicationfactor", v("Replicationfactor"))
                .str("LastWriteToTopic", v("LastWriteToTopic"))
                .str("ActiveWriteDays", t.get(name, "Activewritedays").value_or("0"))
                .str("Brokerhost", v("Brokerhost"), /*blank_before_colon=*/true)
                .bare("Brokerport", v("Brokerport"))
                .bare("Isactive", v("Isactive"))
                .bare("Partitions", v("Partitions"))
                .str("Createdon", v("CreatedOn"))
                .str("Dependentvariable", v("Dependentvariable"))
                .str("Independentvariables", v("Independentvariables"))
                .str("Zookeeper", v("Zookeeper"))
                .str("Producerid", v("Producerid"))
                .str("ZUNDAALGOSERVER", v("ZUNDAALGOSERVER"))
                .bare("ZUNDAPORT", or_default(v("ZUNDAPORT"), "-1"))
                .str("ZUNDAMICROSERVICE", v("ZUNDAMICROSERVICE"))
                .str("ZUNDAALGOKEY", or_default(v("Zundaalgokey"), "n/a"))
                .str("ZUNDATOKEN", v("Zundatoken").empty() ? "n/a" : "********************")
                .str("Updated", v("Updated"))
                .bare("BytesWritten(Kb)", t.get(name, "Byteswritten(Kb)").value_or("0"))
                .str("JoinedTopics", v("Algotopicstojoin"))
                .done());
      }
    });
    // A consumer record without a status is an active one: store that.
    for (const std::string& name : repair) t.put(name, "Isactive", "1");
  });
  if (!r) return std::unexpected(r.error());
  // Two members without enclosing braces, so this is not a JSON document by itself. Topics are
  // listed under ProducerDetails.
  return reply("\"ConsumerDetails\":[" + common::join(consumers, ",") + "],\"ProducerDetails\":[" +
               common::join(topics, ",") + "]");
}

OpResult active_list(std::int64_t code, OpContext& ctx) {  // 32, 321
  const bool consumers = code == 32;
  std::vector<std::string> entries;
  auto r = ctx.read([&](Txn& t) {
    entries.clear();
    t.for_each_bucket([&](const std::string& name) {
      // Unlike details(), this asks for an active status but not for complete owner details, so
      // missing texts appear as empty strings.
      if (!contains(name, consumers ? "ConsumerId-" : "TopicId-") || !is_active(t, name)) return;
      auto v = [&](std::string_view k) { return value_or_empty(t, name, k); };
      // Owner texts keep their stored quotes here, so a stored "Acme" with its quotes goes out as
      // "\"Acme\"". That is why Entry::owner, which strips them, does not fit.
      Entry e;
      e.str(consumers ? "LastReadofTopic" : "LastWriteToTopic",
            v(consumers ? "LastReadofTopic" : "LastWriteToTopic"))
          .str("Brokerhost", v("Brokerhost"))
          .bare("Brokerport", v("Brokerport"))
          .str("Companyname", v("Companyname"))
          .str("Contactname", v("Contactname"))
          .str("Contactemail", v("Contactemail"))
          .str("Location", v("Location"))
          .str("Description", v("Description"));
      if (consumers) e.str("Consumerid", v("Consumerid"));
      e.str("Topic", v("Algotopic")).str("CreatedOn", v("CreatedOn"));
      // The byte total is a JSON string in this reply, whereas details() writes it as a bare
      // number.
      if (consumers) {
        e.str("Bytesread(Kb)", v("Bytesread(Kb)"));
      } else {
        e.str("Byteswritten(Kb)", v("Byteswritten(Kb)"));
      }
      e.str("Producerid", v("Producerid"));
      entries.push_back(e.done());
    });
  });
  if (!r) return std::unexpected(r.error());
  // A complete object, with a blank after the opening brace; with no active consumers it is {
  // "Consumers":[]}.
  return reply(std::string("{ \"") + (consumers ? "Consumers" : "Producers") + "\":[" +
               common::join(entries, ",") + "]}");
}

// Has three outcomes: no_bytes without the bucket, null without the key, and otherwise the text in
// Base64 as a JSON string.
OpResult alerts_text(OpContext& ctx) {  // 84
  bool found = false;
  std::optional<std::string> text;
  auto r = ctx.read([&](Txn& t) {
    // Asked separately because get returns nullopt both for a missing bucket and for a missing
    // key.
    found = t.has_bucket("Mainalerts7");
    text = t.get("Mainalerts7", "Qumoalerts");
  });
  if (!r) return std::unexpected(r.error());
  if (!found) return no_bytes();
  if (!text) return reply("null");
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a NUL.
  // For 5 bytes that is 4 * 2 + 1 = 9.
  std::string b64(4 * ((text->size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                reinterpret_cast<const unsigned char*>(text->data()),
                                static_cast<int>(text->size()));
  // The returned length leaves out the NUL, so this trims it: 9 becomes 8 in the example above.
  b64.resize(static_cast<std::size_t>(n));
  // Base64 characters need no JSON escaping, so plain quotes are enough.
  return reply("\"" + b64 + "\"");
}

}  // namespace

std::string bare_value(std::string_view value) {
  // A bare member must be a JSON number; anything else (a value nobody stored
  // as a number, or none at all) goes in as a string so the reply stays JSON.
  return json::is_number_text(value) ? std::string(value) : json::quote_text(value);
}

// Keep these codes in step with op_walk: a code listed only here would be answered with no_bytes.
bool is_walk_code(std::int64_t code) {
  switch (code) {
    case 8:
    case 81:
    case 82:
    case 83:
    case 84:
    case 9:
    case 32:
    case 321:
      return true;
    default:
      return false;
  }
}

OpResult op_walk(std::int64_t code, OpContext& ctx) {
  switch (code) {
    case 8:
    case 81:
    case 82:
      return counts(code, ctx);
    case 83:
      return group_details(ctx);
    case 9:
      return details(ctx);
    case 32:
    case 321:
      return active_list(code, ctx);
    case 84:
      return alerts_text(ctx);
    default:
      return no_bytes();
  }
}

}  // namespace tarvo::tarvodb
