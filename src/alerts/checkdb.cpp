/*
 * Turns the named consumer scans into calls of run_scan and the textual state-file modes into
 * DifferenceMode values. Scans pass through scan_or_nothing, which the producer twins use as well.
 */
#include "alerts/checkdb.hpp"

namespace tarvo::alerts {
// An empty result can mean either that nothing was found or that the scan failed; code that must
// tell them apart calls run_scan itself.
ScanResult scan_or_nothing(std::string_view function, const std::string& types, ScanKind kind,
                           std::int64_t maxdays, int dorealrun, std::int64_t mb) {
  // The request takes mb before dorealrun, the reverse of this function's parameters.
  auto r = run_scan({function, types, kind, maxdays, mb, dorealrun});
  return r ? std::move(*r) : ScanResult{};
}

ScanResult Checkdb(const std::string& types, std::int64_t maxdays, int dorealrun) {
  return scan_or_nothing("Checkdb", types, ScanKind::consumer_stale, maxdays, dorealrun);
}
ScanResult Checkdbautodisable(const std::string& types, std::int64_t maxdays, int dorealrun) {
  return scan_or_nothing("Checkdbautodisable", types, ScanKind::consumer_stale, maxdays, dorealrun);
}
ScanResult Checkdbservicenow(const std::string& types, std::int64_t maxdays, int dorealrun) {
  return scan_or_nothing("Checkdbservicenow", types, ScanKind::consumer_stale, maxdays, dorealrun);
}
ScanResult Checkdbegress(const std::string& types, std::int64_t maxdays, int dorealrun,
                         std::int64_t mb) {
  return scan_or_nothing("Checkdbegress", types, ScanKind::consumer_volume, maxdays, dorealrun, mb);
}

Difference difference(const std::string& fn1, const std::string& fn2, const std::string& dowhat) {
  if (dowhat == "first") return difference_step(fn1, fn2, DifferenceMode::first);
  if (dowhat == "add") return difference_step(fn1, fn2, DifferenceMode::add);
  if (dowhat == "delete") return difference_step(fn1, fn2, DifferenceMode::remove);
  // Mode names match exactly, so "Add" does no file step and answers "unknown mode Add" with the
  // other two members empty.
  return Difference{"unknown mode " + dowhat, {}, {}};
}

bool fileExists(const std::string& filename) {
  return file_exists(filename);
}

bool oktosend(int dorealrun, std::int64_t dbuf2, const std::string& filename) {
  return oktosend_file("consumer", dorealrun, dbuf2, filename);
}

}  // namespace tarvo::alerts
