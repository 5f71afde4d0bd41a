// Moved to tests/support; this path stays for tests written against it.
#pragma once

#include "support/qel_fixture.hpp"
