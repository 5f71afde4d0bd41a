// Serves the route table over plain HTTP (keep-alive off, one thread per
// connection) on 127.0.0.1 and the port given, for the /areyoubusy load run.
#include <cstdio>
#include <cstdlib>

#include "core/logline.hpp"
#include "core/settings.hpp"
#include "http/httpserver.hpp"
#include "http/routes.hpp"

int main(int argc, char** argv) {
  int port = argc > 1 ? std::atoi(argv[1]) : 0;
  tarvo::core::set_tarvodebug("0");
  tarvo::core::set_setting("MAINHOST", "127.0.0.1");
  tarvo::core::set_setting("MAINPORT", std::to_string(port));
  tarvo::core::set_setting("MAINOS", "Linux");
  tarvo::http::set_program_arguments(argc, argv);
  tarvo::http::CounterStore store;
  tarvo::http::HttpServer server(store);
  tarvo::http::ServeOptions o;
  o.host = "127.0.0.1";
  o.port = port;
  if (auto b = server.bind(o); !b) {
    std::fprintf(stderr, "%s\n", b.error().c_str());
    return 1;
  }
  std::printf("listening on 127.0.0.1:%d\n", server.port());
  std::fflush(stdout);
  auto r = server.serve();
  return r ? 0 : 1;
}
