/*
 * Serves the /tarvostats request and adapts usage recording to HTTP requests. The handler fills a
 * local record through the shared request steps, then builds the document and writes either it or
 * the error's text. The usage functions reduce a request to its client address and pass their
 * other arguments on unchanged, so nothing else of the request travels further.
 */
#include "persist/endpoints.hpp"

#include <optional>

#include "core/gentoken/gentoken.hpp"
#include "core/logline.hpp"
#include "persist/tarvostats.hpp"
#include "persist/usage_records.hpp"

namespace tarvo::persist {
namespace {

struct TarvoStats {
  std::string brokerhost;
  std::int64_t brokerport = 0;
  std::string token;
};

}  // namespace

void tarvostats(http::CounterStore&, const http::Request& request, http::Reply& reply) {
  TarvoStats rec;
  const http::RequestSteps steps =
      http::admin_steps("tarvostats", kStatsAction, http::RequestSteps::Busy::ByRoute);
  // A false result ends the handler before the statistics are looked up, and nothing more is
  // written to reply here. The binder captures rec by reference, so the lookup below sees the
  // bound fields.
  if (!http::run_request_steps(
          steps, request, reply,
          [&](http::FormBinder& b) {
            b.text("brokerhost", rec.brokerhost)
                .integer("brokerport", rec.brokerport)
                .text("tarvotoken", rec.token);
          },
          rec.token, http::kNoEnabletls))
    return;
  auto document = tarvostats_document(rec.brokerhost, rec.brokerport);
  if (!document) {
    http::write_error(reply, stats_error_text(document.error()));
    return;
  }
  reply.write(*document);
}

void register_persist_routes() {
  http::bind_route("/tarvostats", tarvostats);
}

// Nothing here ties request, reset and rfile together; callers must keep to one of the two
// combinations described in the header.
void writetarvolastwrite(const std::string& topic, const std::string& zundaalgoserver,
                         int zundaalgoserverport, const std::string& zundaalgoservermicro,
                         std::int64_t byteswritten, int reset, const http::Request* request,
                         const std::string& rfile) {
  // A null request leaves this nullopt, which the writer can tell apart from an address that is an
  // empty text.
  std::optional<std::string> address;
  if (request) address = http::ReadUserIP(*request);
  write_usage_write(topic, zundaalgoserver, zundaalgoserverport, zundaalgoservermicro, byteswritten,
                    reset, address, rfile, usage_today());
}

void writetarvolastread(const std::string& consumerid, std::int64_t offset,
                        const std::string& topic, std::int64_t bytesread, int reset,
                        const http::Request* request, const std::string& rfile) {
  std::optional<std::string> address;
  if (request) address = http::ReadUserIP(*request);
  write_usage_read(consumerid, offset, topic, bytesread, reset, address, rfile, usage_today());
}

void record_write_usage(const http::Request& request, const std::string& topic,
                        const std::string& zundaalgoserver, int zundaalgoserverport,
                        const std::string& zundaalgoservermicro, std::int64_t byteswritten) {
  record_write_usage_from(http::ReadUserIP(request), topic, zundaalgoserver, zundaalgoserverport,
                          zundaalgoservermicro, byteswritten);
}

void record_read_usage(const http::Request& request, const std::string& consumerid,
                       std::int64_t offset, const std::string& topic, std::int64_t bytesread) {
  record_read_usage_from(http::ReadUserIP(request), consumerid, offset, topic, bytesread);
}

}  // namespace tarvo::persist
