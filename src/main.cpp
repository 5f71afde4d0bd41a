// The TARVO process: wires the subsystem libraries into start-up and runs it.
//
// Each subsystem fills its seams below (one line each) as it lands: a start-up
// step of StartupHooks, a log seam, or a call that binds its handlers to their
// paths inside register_routes.
#include <cstdio>
#include <cstdlib>
#include <stop_token>
#include <string>

#include "persist/secrets.hpp"
#include "persist/tarvostats.hpp"
#include "persist/topicactive.hpp"
#include "persist/usage_rollup.hpp"
#include "server/kafkaconfig.hpp"
#include "server/kafkaproducer/kafkastartup.hpp"
#include "server/mainemail/mainemail.hpp"
#include "server/startup.hpp"
#include "server/zunda.hpp"
#include "server/zunda_endpoints.hpp"
#include "streams/consume_endpoints.hpp"
#include "streams/producetotopic.hpp"
#include "streams/producetotopicbulk.hpp"

namespace {

// Binds every subsystem's handlers to their paths (tarvo::bind_route).
void register_routes() {
  tarvo::register_zunda_routes();
  tarvo::streams::register_consume_routes();
  tarvo::register_produce_routes();
  tarvo::register_registry_routes();
  tarvo::register_bulk_route();
}

}  // namespace

int main(int argc, char** argv) {
  tarvo::mainemail::install_log_mail();
  tarvo::install_kafka_log_shipper();
  tarvo::install_topic_registrar([](const std::string& topic) { tarvo::setuptopic(topic, "", 0); });

  tarvo::StartupHooks hooks;
  hooks.getcreds = tarvo::getcreds;
  hooks.startpollingdb = [](int seconds) { tarvo::startpollingdb(std::stop_token{}, seconds); };
  hooks.build_kafka_configs = tarvo::make_startup_kafka_configs;
  hooks.getzundaservers = tarvo::getzundaservers;
  hooks.create_log_topic = tarvo::Createtopiclocal;
  hooks.open_producers = [](bool) { return tarvo::open_startup_producers(); };
  hooks.register_routes = register_routes;

  int status = tarvo::run_tarvo(argc, argv, hooks);
  std::fflush(nullptr);
  // Background tasks may still run: end without running static destructors under them.
  std::_Exit(status);
}
