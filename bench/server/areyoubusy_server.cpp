// Serves the route table over plain HTTP (keep-alive off, one thread per
// connection) on 127.0.0.1 and the port given, for the /areyoubusy load run.
#include <cstdio>
#include <cstdlib>

#include "server/httpserver.hpp"
#include "server/logline.hpp"
#include "server/routes.hpp"
#include "server/settings.hpp"

int main(int argc, char** argv) {
  int port = argc > 1 ? std::atoi(argv[1]) : 0;
  tarvo::set_tarvodebug("0");
  tarvo::set_setting("MAINHOST", "127.0.0.1");
  tarvo::set_setting("MAINPORT", std::to_string(port));
  tarvo::set_setting("MAINOS", "Linux");
  tarvo::set_program_arguments(argc, argv);
  tarvo::CounterStore store;
  tarvo::HttpServer server(store);
  tarvo::ServeOptions o;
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
