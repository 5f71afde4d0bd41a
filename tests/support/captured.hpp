// Kept for branches written before log capture moved to the log sink; new
// tests include support/log_capture.hpp.
#pragma once

#include "support/log_capture.hpp"
