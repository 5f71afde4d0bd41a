// The HTTP side of persist: the /tarvostats handler and the request-side
// forms of the usage writers (they take the client address from the request).
#pragma once

#include <cstdint>
#include <string>

#include "http/routes.hpp"

namespace tarvo::persist {

// /tarvostats (administrators only): the document of persist/tarvostats.hpp.
void tarvostats(http::CounterStore& store, const http::Request& request, http::Reply& reply);

// Binds the persist handlers (/tarvostats) to their paths.
void register_persist_routes();

// Records bytes written to a topic. Requests pass reset 0, their request and an
// empty rfile; the roll-up passes the fields it read, 0 bytes, reset 1, no
// request and the counter file's path. Failures are logged, never returned.
void writetarvolastwrite(const std::string& topic, const std::string& zundaalgoserver,
                         int zundaalgoserverport, const std::string& zundaalgoservermicro,
                         std::int64_t byteswritten, int reset, const http::Request* request,
                         const std::string& rfile);

// Records bytes read by a consumer; used like writetarvolastwrite.
void writetarvolastread(const std::string& consumerid, std::int64_t offset,
                        const std::string& topic, std::int64_t bytesread, int reset,
                        const http::Request* request, const std::string& rfile);

// What request handlers call: when usage recording is on, takes the client
// address now and updates the counter file in a task of its own.
void record_write_usage(const http::Request& request, const std::string& topic,
                        const std::string& zundaalgoserver, int zundaalgoserverport,
                        const std::string& zundaalgoservermicro, std::int64_t byteswritten);
void record_read_usage(const http::Request& request, const std::string& consumerid,
                       std::int64_t offset, const std::string& topic, std::int64_t bytesread);

}  // namespace tarvo::persist
