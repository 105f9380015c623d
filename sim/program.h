// The built-in program (see fbsim.h): one scan of a station in RUN.
#pragma once

#include "memory.h"

namespace fbsim {

constexpr int ScanMs = 10; // PLC time of one scan

void Scan(StationMemory &m);

} // namespace fbsim
