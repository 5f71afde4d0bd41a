// Positions added to the message ids of custom-JSON records.
//
// A message-id entry is "<id>(<value>)" optionally followed by ":" and the
// other message-id paths with their values ("site=x,unit=C"). Its head is the
// text before its first ":", its id the head's text before its first "(".
//
// - getlatlongsfrommysql: the rows "DSN,LATITUDE,LONGITUDE" of the table
//   QELID for the message ids (first message-id path) of the records each
//   sub-topic spec selects; ids repeated once, looked up in statements of at
//   most persist::kMaxUidsPerStatement ids, rows merged in id-chunk order.
// - getlatlongsfrommysqluid: uid -> "LATITUDE,LONGITUDE" from the same table;
//   rows whose texts hold a "," are skipped, a later row replaces an earlier.
// - formatLatlongs: each entry's head with the position of the first row of
//   exactly three parts whose DSN is the id ("<head without ')'>,<lat>,<long>,
//   <subtopic>)"), or the head alone.
// - formatLatlongs2: with the attribute map (uid -> oem,lat,long,location,
//   identifier) "<head without ')'>,<lat>,<long>,<subtopic>,<location>,
//   <identifier>,{<rest>})" (or ",n/a,n/a,<subtopic>,n/a,n/a)"), kept only
//   when some entry found its five attributes; then, for ids with a position
//   of their own, "<head without ')'>,%.5f,%.5f,<subtopic>,n/a,n/a,{<rest>})".
//   An entry with an empty head stays empty.
// Both formatters drop repeated results (first kept) and join them with ";".
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "persist/mysql.hpp"

namespace tarvo::rawrecords {

// uid -> "latitude,longitude" (mode 1) or "oem,lat,long,location,identifier".
using PositionMap = std::map<std::string, std::string>;
// message id -> the numbers read at the record's position paths.
using MessagePositions = std::map<std::string, std::vector<double>>;

// The message ids the specs select in the window elements, repeats removed.
std::vector<std::string> message_ids_of(const json::Value& elements,
                                        const std::vector<std::string>& specs);

std::vector<std::string> getlatlongsfrommysql(const json::Value& elements,
                                              const std::vector<std::string>& specs,
                                              const persist::MysqlConfig& mysql);

std::optional<PositionMap> getlatlongsfrommysqluid(const std::vector<std::string>& dsnarr,
                                                   const persist::MysqlConfig& mysql);

struct FormattedEntries {
  std::string text;                  // the distinct entries joined by ";"
  std::vector<std::string> entries;  // the distinct entries
};

FormattedEntries formatLatlongs(const std::vector<std::string>& msgid,
                                const std::vector<std::string>& latslong,
                                std::string_view subtopic);

// formatLatlongs(msgid, {}, subtopic).text: the distinct heads joined by ";".
std::string message_heads_text(const std::vector<std::string>& msgid);

FormattedEntries formatLatlongs2(const std::vector<std::string>& msgid, const PositionMap& latslong,
                                 std::string_view subtopic, const MessagePositions& latslong2);

}  // namespace tarvo::rawrecords
