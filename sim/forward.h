// The binary forwarding link: a frame that describes a request in fixed
// fields instead of naming a PLC command, answered as the station behind
// the link answers it, with a reply laid out like a Fatek one. Written for
// the simulator alone, from the frame layout:
//
//   0      length of the whole frame, checksum included (low 8 bits)
//   1      ownerId        2  kind: 0 read, 1 write       3  linkId
//   4      station        5  area code, 2 bytes (X 0 .. C 5, R 6, D 7,
//                            RT 8, RC 9, F 10, DRC 11)
//   7      first element, 4 bytes (DRC: counters from DRC200)
//   11     count, 2 bytes (points, words of 16 points for X Y M S, units of
//          16 contacts for T C, registers, 16-bit halves for DRC)
//   13, 17 two 4-byte fields the link carries for the host
//   21     a write's values in the host's layout (a byte per point, two per
//          register and four per counter, low byte first), then the
//          checksum: the low 8 bits of the sum of every byte before it.
//
// Multi-byte fields are big-endian.
#pragma once

#include "memory.h"

#include <QByteArray>
#include <cstdint>
#include <string>

namespace fbsim {

struct ForwardRequest {
    int kind = 0;
    int station = 0;
    int area = 0;
    int32_t first = 0;
    int count = 0;
    QByteArray values; // a write's
};

// Parses a forwarding frame; false when its length byte or checksum is off
// or it is too short to describe a request.
bool ParseForward(const char *frame, int size, ForwardRequest &request);

// Carries the request out on the station's memory and appends the reply's
// data (a read's digits) to `out`; returns the error character: '0' done,
// '4' an unknown kind or area code, 'A' an element outside the profile
// (nothing is carried out then).
char ExecuteForward(StationMemory &m, const ForwardRequest &request, std::string &out);

} // namespace fbsim
