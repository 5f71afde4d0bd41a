// The TARVO process: wires the subsystem libraries into start-up and runs it.
//
// Each subsystem fills its seams below (one line each) as it lands: a start-up
// step of StartupHooks, a seam of a lower library (log shipper, log mail, topic
// registrar, algorithm-server usage), or its register_<folder>_routes() inside
// server::register_all_routes.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stop_token>
#include <string>

#include "alerts/poller.hpp"
#include "core/batch_loop.hpp"
#include "core/memory_release.hpp"
#include "core/process_exit.hpp"
#include "core/settings.hpp"
#include "kafka/kafkaconfig.hpp"
#include "kafka/kafkaproducer/kafkastartup.hpp"
#include "outbound/mainemail/mainemail.hpp"
#include "outbound/zunda/zunda.hpp"
#include "persist/secrets.hpp"
#include "persist/topicactive.hpp"
#include "persist/usage_records.hpp"
#include "persist/usage_rollup.hpp"
#include "server/all_routes.hpp"
#include "server/shutdown.hpp"
#include "server/startup.hpp"
#include "training/batch.hpp"

int main(int argc, char** argv) {
  // Before anything uses the TLS library: its state stays until the process
  // has ended, so threads still ending at exit cannot corrupt the heap.
  tarvo::core::keep_tls_library_through_exit();
  tarvo::outbound::install_log_mail();
  tarvo::kafka::install_kafka_log_shipper();
  tarvo::kafka::install_topic_registrar(
      [](const std::string& topic) { tarvo::persist::setuptopic(topic, "", 0); });
  tarvo::outbound::install_zunda_usage_recorder(tarvo::persist::record_zunda_write);

  tarvo::server::StartupHooks hooks;
  hooks.getcreds = tarvo::persist::getcreds;
  hooks.startpolling = [](int minutes) { tarvo::alerts::startpolling(minutes); };
  hooks.startpollingdb = [](int seconds) {
    tarvo::persist::startpollingdb(std::stop_token{}, seconds);
  };
  hooks.build_kafka_configs = tarvo::kafka::make_startup_kafka_configs;
  hooks.getzundaservers = tarvo::outbound::getzundaservers;
  hooks.create_log_topic = tarvo::kafka::Createtopiclocal;
  hooks.open_producers = [](bool) { return tarvo::kafka::open_startup_producers(); };
  hooks.register_routes = tarvo::server::register_all_routes;
  hooks.stop_batches = [] {
    tarvo::core::stop_all_batch_loops();
    tarvo::training::stop_batches();
  };

  int status = tarvo::server::run_tarvo(argc, argv, hooks);
  // Serving has ended: every batch loop ends at its next check instead of
  // starting more runs while the process goes down.
  hooks.stop_batches();
  const int sig = tarvo::server::ShutdownSignals::received();
  // Values acknowledged to callers may still wait in the producers (a broker
  // that is down): they get their time to be delivered, and each one that
  // is not gets its ERROR line before the process goes. A stop by a signal
  // has done so already, from the signal on.
  if (sig == 0) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::seconds(tarvo::core::setting_int("STOPDELIVERYSECONDS"));
    tarvo::kafka::deliver_before_stop(
        {.deadline = deadline, .reports_by = deadline + tarvo::kafka::kStopReportTime});
  }
  // Exit handlers do not run (below): the allocator's statistics, when an
  // operator asked for them, are written here instead.
  tarvo::core::print_allocator_statistics_if_asked();
  std::fflush(nullptr);
  // Ended by a signal: end the way that signal ends a process, as the sender expects.
  if (sig != 0) {
    std::signal(sig, SIG_DFL);
    std::raise(sig);
  }
  // Background tasks may still run: end without running static destructors under them.
  std::_Exit(status);
}
