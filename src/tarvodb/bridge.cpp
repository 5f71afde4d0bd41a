// What the registry takes from the service core: log lines, generated ids and
// the one setting it reads.
#include "server/gentoken/gentoken.hpp"
#include "server/logline.hpp"
#include "server/settings.hpp"
#include "tarvodb/ops.hpp"

namespace tarvo::tarvodb {

std::string generate_random_id(int n) { return GenerateRandomStringConsumer(static_cast<std::size_t>(n)); }

// Every registry line is printed whatever TARVODEBUG says.
void write_line(LineKind kind, const std::string& text) {
  switch (kind) {
    case LineKind::kInfo: log_line(LogLevel::Info, LogGate::None, text); break;
    case LineKind::kWarn: log_line(LogLevel::Warn, LogGate::None, text); break;
    case LineKind::kError: log_line(LogLevel::Error, LogGate::None, text); break;
    case LineKind::kPlain: log_plain(text); break;
  }
}

std::string zookeeper_setting() { return DotEnvVariable("KAFKA_ZOOKEEPER_CONNECT"); }

}  // namespace tarvo::tarvodb
