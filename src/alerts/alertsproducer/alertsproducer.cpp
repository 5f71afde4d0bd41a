/*
 * Gives the producer-side scans their fixed names and scan kinds. Each scan goes through
 * scan_or_nothing, so a failed scan comes back as an empty result. The file helpers forward to the
 * functions shared with the consumer side, and the throttle passes "producer" as its side.
 */
#include "alerts/alertsproducer/alertsproducer.hpp"

#include "alerts/checkdb.hpp"

namespace tarvo::alerts::alertsproducer {

ScanResult Checkdb(const std::string& types, std::int64_t maxdays, int dorealrun) {
  return scan_or_nothing("Checkdb", types, ScanKind::producer_stale, maxdays, dorealrun);
}
// Has a scan kind of its own, unlike the consumer twin, which scans consumer_stale like the other
// consumer stale scans.
ScanResult Checkdbautodisable(const std::string& types, std::int64_t maxdays, int dorealrun) {
  return scan_or_nothing("Checkdbautodisable", types, ScanKind::producer_autodisable, maxdays,
                         dorealrun);
}
// Same scan kind as Checkdb; the two differ only in the name handed on.
ScanResult Checkdbservicenow(const std::string& types, std::int64_t maxdays, int dorealrun) {
  return scan_or_nothing("Checkdbservicenow", types, ScanKind::producer_stale, maxdays, dorealrun);
}
ScanResult Checkdbingress(const std::string& types, std::int64_t maxdays, int dorealrun,
                          std::int64_t mb) {
  return scan_or_nothing("Checkdbingress", types, ScanKind::producer_volume, maxdays, dorealrun,
                         mb);
}

// Takes the current time on each call, so the same consumers can give another answer later.
bool checkautodisableconsumer(const std::string& producerid, std::int64_t maxdays,
                              const std::vector<RegistryRecord>& consumers) {
  return consumer_read_recently(producerid, maxdays, consumers, datediffs::now());
}

Difference difference(const std::string& fn1, const std::string& fn2, const std::string& dowhat) {
  return alerts::difference(fn1, fn2, dowhat);
}
bool fileExists(const std::string& filename) {
  return file_exists(filename);
}
bool oktosend(int dorealrun, std::int64_t dbuf2, const std::string& filename) {
  return oktosend_file("producer", dorealrun, dbuf2, filename);
}

}  // namespace tarvo::alerts::alertsproducer
