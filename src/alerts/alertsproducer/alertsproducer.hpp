// The producer-side scans, twins of alerts/checkdb.hpp: the same state-file
// step over the active producer (topic) records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "alerts/scan.hpp"

namespace tarvo::alerts::alertsproducer {

ScanResult Checkdb(const std::string& types, std::int64_t maxdays, int dorealrun);
// Stale topics none of whose consumers read within fewer than maxdays days.
ScanResult Checkdbautodisable(const std::string& types, std::int64_t maxdays, int dorealrun);
ScanResult Checkdbservicenow(const std::string& types, std::int64_t maxdays, int dorealrun);
ScanResult Checkdbingress(const std::string& types, std::int64_t maxdays, int dorealrun,
                          std::int64_t mb);

// True when some consumer of the producer has a day count below maxdays.
bool checkautodisableconsumer(const std::string& producerid, std::int64_t maxdays,
                              const std::vector<RegistryRecord>& consumers);

Difference difference(const std::string& fn1, const std::string& fn2, const std::string& dowhat);
bool fileExists(const std::string& filename);
bool oktosend(int dorealrun, std::int64_t dbuf2, const std::string& filename);

}  // namespace tarvo::alerts::alertsproducer
