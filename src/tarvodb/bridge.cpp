// What the registry takes from the service core: log lines, generated ids and
// the one setting it reads.
#include "core/gentoken/gentoken.hpp"
#include "core/logline.hpp"
#include "core/settings.hpp"
#include "tarvodb/ops.hpp"

namespace tarvo::tarvodb {

std::string generate_random_id(int n) {
  return core::GenerateRandomStringConsumer(static_cast<std::size_t>(n));
}

// Every registry line is printed whatever TARVODEBUG says.
void write_line(LineKind kind, const std::string& text) {
  switch (kind) {
    case LineKind::kInfo:
      core::log_line(core::LogLevel::Info, core::LogGate::None, text);
      break;
    case LineKind::kWarn:
      log_line(core::LogLevel::Warn, core::LogGate::None, text);
      break;
    case LineKind::kError:
      log_line(core::LogLevel::Error, core::LogGate::None, text);
      break;
    case LineKind::kPlain:
      core::log_plain(text);
      break;
  }
}

std::string zookeeper_setting() {
  return core::DotEnvVariable("KAFKA_ZOOKEEPER_CONNECT");
}

}  // namespace tarvo::tarvodb
