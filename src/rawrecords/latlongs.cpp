/*
 * Looks up stored positions in the table QELID and writes message-id entries with positions into
 * them. message_ids_of collects ids from the window, position_rows fetches their rows in chunks,
 * and the two lookup functions hand those rows on as a list or a map. The formatters run no
 * queries: they work on the rows or maps given to them and end in joined, which drops repeats and
 * builds the text. Rows travel as comma-separated text, so one whose values hold a comma splits
 * into more than three parts and is not used.
 */
#include "rawrecords/latlongs.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <unordered_set>

#include "common/split.hpp"
#include "core/logline.hpp"
#include "persist/qeltable.hpp"
#include "rawrecords/attributes.hpp"
#include "rawrecords/customjson_series.hpp"

namespace tarvo::rawrecords {
namespace {

// One mark per bound value: 3 gives "?,?,?". The SQL needs at least one, which holds as
// position_rows asks only for non-empty chunks.
std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

// The rows of QELID whose DSN is one of the texts, in chunks; nothing when a
// lookup failed (rawQuery has logged why).
std::optional<std::vector<std::string>> position_rows(const std::vector<std::string>& dsns,
                                                      const persist::MysqlConfig& mysql) {
  std::vector<std::string> rows;
  // The ids should be distinct: a repeat that falls into another chunk would bring its row a
  // second time.
  for (std::size_t at = 0; at < dsns.size(); at += persist::kMaxUidsPerStatement) {
    const std::size_t n = std::min(persist::kMaxUidsPerStatement, dsns.size() - at);
    const std::vector<persist::Param> params(dsns.begin() + at, dsns.begin() + at + n);
    auto chunk = persist::rawQuery(
        mysql,
        "SELECT DSN, LATITUDE, LONGITUDE FROM {QELID} WHERE DSN IN (" + placeholders(n) + ")",
        params);
    // One failed chunk discards the rows already read, so a caller never takes part of the
    // positions for all of them.
    if (!chunk) return std::nullopt;
    rows.insert(rows.end(), chunk->begin(), chunk->end());
  }
  return rows;
}

std::vector<std::string> distinct(std::vector<std::string> items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  // A sub-topic's few message ids are compared in place; long lists by hash.
  if (items.size() <= 16) {
    for (auto& s : items)
      if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
    return out;
  }
  // The set holds views into items, so the texts are copied to out. Moving them would change the
  // characters the views refer to. The short branch compares with out itself and can move.
  std::unordered_set<std::string_view> seen;
  seen.reserve(items.size());
  for (auto& s : items)
    if (seen.insert(s).second) out.push_back(s);
  return out;
}

FormattedEntries joined(std::vector<std::string> entries) {
  FormattedEntries out;
  out.entries = distinct(std::move(entries));
  // Counts one separator per entry, one more than needed, so the text is built without growing
  // again.
  std::size_t room = out.entries.size();
  for (const std::string& e : out.entries) room += e.size();
  out.text.reserve(room);
  for (std::size_t i = 0; i < out.entries.size(); ++i) {
    // Tested by index, so an empty entry keeps its separator: "a" and "" give "a;".
    if (i > 0) out.text += ';';
    out.text += out.entries[i];
  }
  return out;
}

struct Entry {
  std::string head, id, rest;
};

// "m1(20.5):site=x" gives head "m1(20.5)", id "m1" and rest "site=x". Without a colon, head and
// rest are both the whole entry.
Entry entry_of(std::string_view e) {
  const auto colon = e.find(':');
  Entry out;
  out.head = std::string(e.substr(0, colon));
  out.id = out.head.substr(0, out.head.find('('));
  out.rest = std::string(colon == std::string_view::npos ? e : e.substr(colon + 1));
  return out;
}

// The head without its closing parenthesis; an empty head stays empty.
std::string open_head(const std::string& head) {
  // The last character is cut without a look at it, so a non-empty head is expected to end in ")".
  return head.empty() ? head : head.substr(0, head.size() - 1);
}

}  // namespace

// Goes by element, then spec, then record, and the first occurrence of an id fixes its place in
// the result.
std::vector<std::string> message_ids_of(const json::Value& elements,
                                        const std::vector<std::string>& specs) {
  static const json::Path kReads = json::Path::of("StreamTopicDetails.TopicReads");
  std::vector<std::string> ids;
  if (!elements.is_array()) return ids;
  for (const auto& element : elements) {
    const auto reads = json::get(element, kReads);
    if (!reads.value() || !reads.value()->is_array()) continue;
    for (const auto& spec : specs) {
      const auto items = common::split(spec, '~');
      // A spec counts only with eight "~" pieces. Piece 1 is the path to compare, piece 5 the
      // value wanted there, and piece 6 the message-id paths, of which the first is used.
      if (items.size() != 8) continue;
      const auto topic = caller_path(items[1]);
      const auto msgid = caller_path(common::split(items[6], ':').front());
      if (!topic || !msgid) continue;
      // A sub-topic whose path is its value path counts every record, as the
      // driver does when it collects the sub-topic's values.
      const bool every = items[1] == items[2];
      for (const auto& rec : *reads.value()) {
        if (!every && !text_at_equals(rec, *topic, items[5])) continue;
        std::string id = text_at(rec, *msgid);
        if (!id.empty()) ids.push_back(std::move(id));
      }
    }
  }
  return distinct(std::move(ids));
}

std::vector<std::string> getlatlongsfrommysql(const json::Value& elements,
                                              const std::vector<std::string>& specs,
                                              const persist::MysqlConfig& mysql) {
  core::log_info("getlatlongsfrommysql");
  const auto ids = message_ids_of(elements, specs);
  if (ids.empty()) return {};
  // A failed lookup becomes an empty list, which the caller cannot tell from ids without rows.
  return position_rows(ids, mysql).value_or(std::vector<std::string>{});
}

std::optional<PositionMap> getlatlongsfrommysqluid(const std::vector<std::string>& dsnarr,
                                                   const persist::MysqlConfig& mysql) {
  core::log_info("getlatlongsfrommysqluid");
  const auto uids = distinct(dsnarr);
  // Nothing is returned for no uids, a failed lookup or no rows. Rows that all fail the three-part
  // test below give an empty map instead.
  if (uids.empty()) return std::nullopt;
  const auto rows = position_rows(uids, mysql);
  if (!rows || rows->empty()) return std::nullopt;
  PositionMap out;
  for (const auto& row : *rows) {
    const auto parts = common::split(row, ',');
    if (parts.size() == 3) out[parts[0]] = parts[1] + "," + parts[2];
  }
  return out;
}

std::string message_heads_text(const std::vector<std::string>& msgid) {
  // The heads are read in place and written once each: no list of entries
  // is made (the usual call, without position rows, writes one per
  // sub-topic of every entity). A few heads are compared in place, many by
  // hash.
  const auto head_of = [](const std::string& m) {
    return std::string_view(m).substr(0, m.find(':'));
  };
  std::size_t room = 0;
  for (const std::string& m : msgid) room += head_of(m).size() + 1;
  std::string out;
  out.reserve(room);
  constexpr std::size_t kFew = 16;
  std::array<std::string_view, kFew> few;
  std::size_t kept = 0;
  // few and many hold views into msgid, which stays unchanged during the call.
  std::unordered_set<std::string_view> many;
  if (msgid.size() > kFew) many.reserve(msgid.size());
  bool first = true;
  for (const std::string& m : msgid) {
    const std::string_view head = head_of(m);
    if (msgid.size() <= kFew) {
      // The search stops at kept, because the unused slots are empty views and would pass for an
      // empty head already seen.
      if (std::find(few.begin(), few.begin() + kept, head) != few.begin() + kept) continue;
      few[kept++] = head;
    } else if (!many.insert(head).second) {
      continue;
    }
    // A flag is used instead of out.empty(), since an empty first head writes nothing but still
    // needs its separator: "" and "a" give ";a".
    if (!first) out += ';';
    out += head;
    first = false;
  }
  return out;
}

FormattedEntries formatLatlongs(const std::vector<std::string>& msgid,
                                const std::vector<std::string>& latslong,
                                std::string_view subtopic) {
  // The rows are split once here, not again for each entry.
  std::vector<std::vector<std::string>> rows;
  rows.reserve(latslong.size());
  for (const auto& r : latslong) rows.push_back(common::split(r, ','));
  std::vector<std::string> out;
  out.reserve(msgid.size());
  for (const auto& m : msgid) {
    // The head and id as entry_of cuts them, read in place: most entries
    // find no row and are their head.
    const std::string_view head = std::string_view(m).substr(0, m.find(':'));
    const std::string_view id = head.substr(0, head.find('('));
    const auto row = std::find_if(rows.begin(), rows.end(), [id](const auto& parts) {
      return parts.size() == 3 && parts[0] == id;
    });
    if (row == rows.end()) {
      out.emplace_back(head);
      continue;
    }
    const auto& parts = *row;
    // Entry "m1(20.5):site=x" with row "m1,43.1,-79.2" and sub-topic "temp" gives
    // "m1(20.5,43.1,-79.2,temp)"; the part after the colon is dropped.
    out.push_back(open_head(std::string(head)) + "," + parts[1] + "," + parts[2] + "," +
                  std::string(subtopic) + ")");
  }
  return joined(std::move(out));
}

// Works in two passes over the same entries, first with the attribute map and then with the
// positions read from the records. An id found in both gives two entries, as their texts differ.
FormattedEntries formatLatlongs2(const std::vector<std::string>& msgid, const PositionMap& latslong,
                                 std::string_view subtopic, const MessagePositions& latslong2) {
  const std::string sub(subtopic);
  std::vector<std::string> out;
  bool any_found = false;
  for (const auto& m : msgid) {
    const Entry e = entry_of(m);
    if (e.head.empty()) {
      out.emplace_back();
      continue;
    }
    const auto it = latslong.find(e.id);
    const auto parts =
        it == latslong.end() ? std::vector<std::string>{} : common::split(it->second, ',');
    // Anything but five parts counts as not found, including an id absent from the map. Entry
    // "m1(20.5):site=x" with "o,43.1,-79.2,lab,s9" and sub-topic "temp" gives
    // "m1(20.5,43.1,-79.2,temp,lab,s9,{site=x})".
    if (parts.size() == 5) {
      any_found = true;
      out.push_back(open_head(e.head) + "," + parts[1] + "," + parts[2] + "," + sub + "," +
                    parts[3] + "," + parts[4] + ",{" + e.rest + "})");
    } else {
      out.push_back(open_head(e.head) + ",n/a,n/a," + sub + ",n/a,n/a)");
    }
  }
  // Without a single hit the first pass holds only n/a and empty entries. They are dropped so that
  // the second pass stands alone.
  if (!any_found) out.clear();
  for (const auto& m : msgid) {
    const Entry e = entry_of(m);
    const auto it = latslong2.find(e.id);
    // A position needs exactly two numbers; an entry whose record gave fewer or more adds nothing
    // in this pass.
    if (it == latslong2.end() || it->second.size() != 2) continue;
    if (e.head.empty()) {
      out.emplace_back();
      continue;
    }
    char pos[96];
    // Five decimals are written, so 43.1 becomes "43.10000". The size argument cuts an overlong
    // number instead of writing past pos.
    std::snprintf(pos, sizeof pos, "%.5f,%.5f", it->second[0], it->second[1]);
    out.push_back(open_head(e.head) + "," + pos + "," + sub + ",n/a,n/a,{" + e.rest + "})");
  }
  return joined(std::move(out));
}

}  // namespace tarvo::rawrecords
