// Usage-record writers: per topic, client address and direction, the bytes a
// client wrote through the service or read from it, and on how many days.
//
// Files, all in the folder `tarvologs` of the working directory:
//   <topic>-<key>-write.txt                 write counter:
//   topic,server,port,micro,bytes,date,days,client <topic>-<key>-read.txt                  read
//   counter:  consumerid,offset,topic,bytes,date,days,client
//   <topic>-<key>-<YYYY-MM-DD>-actwrite.txt day marker of a write (holds "1")
//   <topic>-<key>-<YYYY-MM-DD>-actread.txt  day marker of a read
// <key> is the client address up to its first colon. Only the first line of a
// counter file is read; a rewrite truncates the file to the new record.
//
// Names come from request text (topic, "X-Real-Ip", "X-Forwarded-For"), so the
// name parts are encoded: "/", NUL, CR, LF, ",", "%", other control bytes and a
// leading "." become %XX, and "-" too inside the key, so that no name leaves
// `tarvologs` and two (topic, key) pairs never share a file. Ordinary topics
// and IP addresses keep their plain names. Text fields written into a record
// lose ",", CR, LF and NUL, so a record always has its fixed fields.
//
// Every update of one counter file runs under that file's lock
// (lock_usage_file), which the hourly roll-up holds from reading a file until
// it has reset it, so no count is lost or counted twice.
#pragma once

#include <cstdint>
#include <filesystem>
#include <istream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "outbound/zunda/zunda.hpp"

namespace tarvo::persist {

inline constexpr std::string_view kUsageFolder = "tarvologs";

// Reads one line (any length) without its line end. ok is false when nothing
// could be read: end of input or a read error.
struct ReadlnResult {
  std::string line;
  bool ok = false;
};
ReadlnResult Readln(std::istream& in);

// Whether usage is recorded at all: WRITETOTARVODB empty or "1".
bool usage_recording_on();

// Counter-file and marker paths (relative, under tarvologs) for a topic and a
// client address (the key is taken from the address here).
std::filesystem::path usage_write_file(std::string_view topic, std::string_view address);
std::filesystem::path usage_read_file(std::string_view topic, std::string_view address);
std::filesystem::path usage_write_marker(std::string_view topic, std::string_view address,
                                         std::string_view date);
std::filesystem::path usage_read_marker(std::string_view topic, std::string_view address,
                                        std::string_view date);

// The lock of one counter file (recursive, so the roll-up can hold it while it
// calls the writers with reset 1).
std::unique_lock<std::recursive_mutex> lock_usage_file(const std::filesystem::path& path);

// Today's local date, YYYY-MM-DD.
std::string usage_today();

// The writers: the client address already taken from the request (nullopt =
// no request) and the date given. Requests pass reset 0 and an empty rfile;
// the roll-up passes the fields it read, 0 bytes, reset 1, no address and the
// counter file's path. Failures are logged, never returned. (The request-side
// forms, writetarvolastwrite and writetarvolastread, are in persist/endpoints.hpp.)
struct WriteUsage {  // bytes written to a topic
  std::string topic;
  std::string zundaalgoserver;
  int zundaalgoserverport = 0;
  std::string zundaalgoservermicro;
  std::int64_t byteswritten = 0;
  int reset = 0;
  std::optional<std::string> address;
  std::string rfile;
};
struct ReadUsage {  // bytes read by a consumer
  std::string consumerid;
  std::int64_t offset = 0;
  std::string topic;
  std::int64_t bytesread = 0;
  int reset = 0;
  std::optional<std::string> address;
  std::string rfile;
};
void write_usage(const WriteUsage& usage, std::string_view today);
void write_usage(const ReadUsage& usage, std::string_view today);
// The same with the fields in a row.
void write_usage_write(const std::string& topic, const std::string& zundaalgoserver,
                       int zundaalgoserverport, const std::string& zundaalgoservermicro,
                       std::int64_t byteswritten, int reset,
                       const std::optional<std::string>& address, const std::string& rfile,
                       std::string_view today);
void write_usage_read(const std::string& consumerid, std::int64_t offset, const std::string& topic,
                      std::int64_t bytesread, int reset, const std::optional<std::string>& address,
                      const std::string& rfile, std::string_view today);

// What request handlers call, with the client address taken from the request
// (http::ReadUserIP): when usage recording is on, queues the counter-file
// update for the usage workers (a bounded queue: a full queue makes the
// caller wait, a record is never dropped).
void record_write_usage_from(std::string address, const std::string& topic,
                             const std::string& zundaalgoserver, int zundaalgoserverport,
                             const std::string& zundaalgoservermicro, std::int64_t byteswritten);
void record_read_usage_from(std::string address, const std::string& consumerid, std::int64_t offset,
                            const std::string& topic, std::int64_t bytesread);

// Queues, as above, the record of bytes written to topic through an algorithm
// server, when usage recording is on (the algorithm-server client's usage
// recorder, installed at start-up).
void record_zunda_write(const std::string& topic, const outbound::ZundaServer& server,
                        std::size_t bytes, const std::optional<std::string>& client_address);

// Waits until every usage record queued so far has been written.
void wait_usage_records_for_testing();

}  // namespace tarvo::persist
