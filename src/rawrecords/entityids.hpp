// Entity ids of raw JSON records.
//
// The uid/filter part of a caller's criteria, e.g.
//   uid=subject.reference,filter:resourceType=Observation
// names the entity path (after the first "=" of the text before the first
// ","; "|" separates alternative paths, tried in order) and a selector (the
// text after the first ":", or the whole part):
// - exactly "allrecords": every record of every stream;
// - two comma pieces: a payload filter "<key>=<value>,<name>=<payload path>",
//   the records being the payloads of the streams (rawrecords/payload.hpp);
// - otherwise a plain filter "<key>=<value>": records whose text at the key
//   equals the value as one text ("allrecords" in any letter case selects
//   every record).
// Every path (entity, key, payload, attribute paths) is read with
// json::Path::parse; a path outside that syntax is refused like a malformed
// filter. Values only ever go into typed equality tests.
//
// Each distinct uid gets an id: from the table QELID (stable across calls and
// processes) with usemysql 1, else 1..n in the order of `uniquedsns`. A uid
// longer than the table's DSN column is skipped with a WARN line, never cut.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "persist/mysql.hpp"
#include "persist/qeltable.hpp"
#include "rawrecords/attributes.hpp"

namespace tarvo::rawrecords {

class RecordTable;

// Longest uid the table's DSN column holds.
inline constexpr std::size_t kMaxUidLength = 500;

using AttrMap = std::map<std::string, AttrList>;

// Why the QELID lookup of usemysql 1 gave no ids: the ERROR line's text after
// "getmysqlconnection " and the client's own error text. Callers answer the
// database problem rather than one of their criteria.
struct MysqlFailure {
  std::string message;  // "Problem Opening MySQL DB: <error> - Aborting." or the query's
  std::string error;
};

struct QelidResult {
  std::optional<persist::QelidMap> ids;  // absent: nothing to process
  std::string jkey;
  std::string jvalue;
  std::string uidkey;
  std::vector<std::string> uniquedsns;
  AttrMap qelattrmap;
  std::string payloadjson;                    // non-empty for payload filters
  std::optional<AttrMap> qelattrmapbackup;    // present when no record gave a position
  std::optional<MysqlFailure> mysql_failure;  // present when the QELID lookup failed
};

struct QelidCall {
  std::string_view myjson;  // {"Preprocessdata":[<stream element>...]}
  std::string_view filter;  // the uid/filter part
  int usemysql = 0;
  std::string_view pathtoqelattrs;
  std::vector<std::string> streamstojointopics;
  // The database of usemysql 1; nullptr: the settings of start-up.
  const persist::MysqlConfig* mysql = nullptr;
  // The window already read as a JSON object by the caller (myjson is then
  // not read again); nullptr: myjson is read and checked here.
  const json::Value* window = nullptr;
  // The window's records as the caller walked them (rawrecords/
  // customjson_series.hpp): an entity path of one key whose key was walked is
  // read from it. nullptr: every path is read with the path reader.
  const RecordTable* table = nullptr;
};

QelidResult getqelid(const QelidCall& call);

// The entity path text of a uid/filter part as getqelid reads it
// (QelidResult::uidkey; "|" separates alternatives); "" for a part without
// a comma.
std::string entity_path_text(std::string_view filter);

// The six path texts of "oem=..,lat=..,long=..,location=..,identifier=..,uid=..".
struct QelAttrTexts {
  std::string oem, lat, lon, location, identifier, uid;
};
QelAttrTexts parseqelattrs(std::string_view pathtoqelattrs);

// The id map (absent when no uid is found or the lookup fails) and the uids
// with the streams to join appended, repeats removed.
std::pair<std::optional<persist::QelidMap>, std::vector<std::string>> checkqelidassignment(
    std::vector<std::string> dsnlist, int usemysql, const AttrMap& qelattrmap,
    const std::vector<std::string>& streamstojointopics,
    const persist::MysqlConfig* mysql = nullptr);

std::optional<persist::QelidMap> getmysqlconnection(const std::vector<std::string>& uniquedsns,
                                                    const AttrMap& qelattrmap,
                                                    const persist::MysqlConfig* mysql = nullptr);

}  // namespace tarvo::rawrecords
