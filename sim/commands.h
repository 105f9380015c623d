// The commands a station carries out: each reads its request's data field,
// works on the station's memory and appends its reply data.
#pragma once

#include "codec.h"
#include "memory.h"

#include <string>

namespace fbsim {

// Carries out `command` (two characters) with its data field on `m`,
// appends the reply data to `out` and returns the error character: '0' when
// done, '2' for a count or action out of range, '4' for a malformed request
// or an unknown command, 'A' for an element outside the profile. The caller
// drops the data of anything but '0'.
char Execute(StationMemory &m, const char *command, Bytes data, std::string &out);

// A value fits an element when it has no bits beyond the element's width.
bool Fits(const Element &e, uint64_t value);

} // namespace fbsim
