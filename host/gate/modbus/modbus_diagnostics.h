// The gateway's own state for a SCADA, over Modbus: a block of input
// registers (function 4) at wire addresses 60000-60611, outside the PLC's
// map, and function 43/14 (read device identification).
//
// 60000 layout (1)             60001 stations served
// 60002 link: 1 answering, 0 not, 2 not heard yet
// 60004.. 32-bit counters, low word first (as DRC): seconds since start,
//   poll cycles, frames sent, good replies, retransmissions, abandoned
//   requests, PLC refusals, Modbus requests, Modbus exceptions, writes done,
//   writes failed, reads failed
// 60100 + 16k: the k-th station served (in ascending order, up to 32):
//   station, state (1 answering, 0 not, 2 not heard yet), tags, tags
//   read well, tags stale, tags refused, then 32-bit counters: frames,
//   good replies, retries, abandonments, requests answered at once while
//   down
#ifndef FBGATE_MODBUS_DIAGNOSTICS_H
#define FBGATE_MODBUS_DIAGNOSTICS_H

#include "host/gate/core/gateway.h"

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <vector>

namespace fbgate {

constexpr int kDiagnosticsFirst = 60000;
constexpr int kDiagnosticsCounters = 60004;
constexpr int kDiagnosticsStationsAt = 60100;
constexpr int kDiagnosticsStationSize = 16;
constexpr int kDiagnosticsStations = 32;
constexpr int kDiagnosticsEnd = kDiagnosticsStationsAt + kDiagnosticsStations * kDiagnosticsStationSize;
constexpr int kDiagnosticsLayout = 1;

// True when quantity registers from address lie inside the block.
bool InDiagnostics(int address, int quantity);

struct ServerCounts {
    uint64_t requests = 0;
    uint64_t exceptions = 0;
};

// The whole block, kDiagnosticsEnd - kDiagnosticsFirst registers (those
// not described are 0).
std::vector<uint16_t> DiagnosticRegisters(const Gateway &gateway, const ServerCounts &server);

// Function 43 with MEI type 14: the reply PDU (function code on) for the
// request PDU `pdu` (function code, MEI type, read code, object id), or 0
// and the exception code in *exception. Objects: 0 vendor name, 1 product
// code, 2 revision; basic conformity, stream and individual access.
bool DeviceIdentification(const uint8_t *pdu, int length, QByteArray *reply, int *exception);

} // namespace fbgate

#endif
