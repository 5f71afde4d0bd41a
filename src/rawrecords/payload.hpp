// Embedded payloads of raw records, and the fallback attribute map.
//
// Some streams carry their real content as JSON text held in a string field
// of each record (the payload path). `getthepayload` turns one stream element
// ({"StreamTopicDetails":{...,"TopicReads":[records]}}) into one
// comma-separated list of JSON texts that the caller wraps in "[" "]" and
// reads as the stream's records:
// 1. the payload of every record of the stream that has one, whether the
//    filter selects that record or not: a string payload is decoded as a JSON
//    string (so "&", "\n", "\\", quotes, "<" and ">" come back as
//    themselves), an object or array payload is its JSON text; scalar
//    payloads (numbers, true/false, null) and empty strings hold no records
//    and are left out;
// 2. then the records the filter selects, as JSON texts, only when they carry
//    no payload (a payload of three or more characters).
// Filter: without a key, no records are added. A value equal to
// "allrecords" in any letter case selects every record; a value holding "|"
// names alternatives (trimmed of blanks), each selecting the records whose
// text at the key equals it, each contributing its records only when none of
// them carries a payload; any other value selects by equality as one text.
// Record texts are written by the JSON layer, with "<", ">" and "&" turned
// back into themselves (`parsespecialchars`).
//
// Errors (the result is then empty): an element that is not a JSON object
// (ERROR "getthepayload Cannot parse JSON=", printed only), a value that
// cannot be written again (ERROR "getthepayload Cannot parse training data:
// <reason>", shipped) or a written text that is not valid JSON (ERROR
// "getthepayload Invalid JSON", shipped).
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "rawrecords/attributes.hpp"

namespace tarvo::rawrecords {

// The record filter of a stream: the records whose text at `key` equals
// `value`; no key means no filter.
struct RecordFilter {
  std::optional<json::Path> key;
  std::string value;
};

std::string getthepayload(std::string_view myjson, const json::Path& payloadpath,
                          const RecordFilter& filter);
// The same texts one by one, before they are joined: a caller that reads
// each as a record can skip one that is not JSON and keep the others.
std::vector<std::string> payload_pieces(std::string_view myjson, const json::Path& payloadpath,
                                        const RecordFilter& filter);

// True when some element of the array has, at the payload path, a text of
// three or more characters.
bool jsonpayloadpathexist(const json::Value& jsb, const json::Path& payloadpath);

// JSON text with the escapes \u003c, \u003e and \u0026 of the JSON writer
// turned back into "<", ">" and "&". Every other escape is kept, so the
// result is the same JSON value as its input.
std::string parsespecialchars(std::string_view text);

// Fallback attribute map: for each record of the array in order, its
// attribute list under its key; a later record with the same key replaces
// the list. The key joins, per uid path, the text at the path with blanks
// turned into "_", or the path text itself when that text is empty.
std::map<std::string, AttrList> getlatlongfromrawjson(const json::Value& records,
                                                      const AttrPaths& paths);
// The same over records held elsewhere.
std::map<std::string, AttrList> getlatlongfromrawjson(std::span<const json::Value* const> records,
                                                      const AttrPaths& paths);

}  // namespace tarvo::rawrecords
