// The consumer-side scans under the names the checks and the operators know
// (the producer-side twins are in alertsproducer/alertsproducer.hpp). Each is
// a thin form of run_scan (scan.hpp): the rows to act on and the header line,
// both empty when nothing is returned; failures are logged and return nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "alerts/scan.hpp"

namespace tarvo::alerts {

ScanResult Checkdb(const std::string& types, std::int64_t maxdays, int dorealrun);
ScanResult Checkdbautodisable(const std::string& types, std::int64_t maxdays, int dorealrun);
ScanResult Checkdbservicenow(const std::string& types, std::int64_t maxdays, int dorealrun);
ScanResult Checkdbegress(const std::string& types, std::int64_t maxdays, int dorealrun,
                         std::int64_t mb);

// A scan's rows and header, or nothing when it failed (run_scan logged why);
// the named scans here and in alertsproducer/ are this with their kinds.
ScanResult scan_or_nothing(std::string_view function, const std::string& types, ScanKind kind,
                           std::int64_t maxdays, int dorealrun, std::int64_t mb = 0);

// The state-file step by its mode's name: "first", "add" or "delete".
Difference difference(const std::string& fn1, const std::string& fn2, const std::string& dowhat);
bool fileExists(const std::string& filename);
// The egress throttle: false only on a periodic run whose file is at most
// dbuf2 days old.
bool oktosend(int dorealrun, std::int64_t dbuf2, const std::string& filename);

}  // namespace tarvo::alerts
