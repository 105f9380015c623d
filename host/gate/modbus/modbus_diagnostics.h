// The gateway's own state for a SCADA, over Modbus: a block of input
// registers (function 4) at wire addresses kDiagnosticsFirst to
// kDiagnosticsEnd - 1, outside the PLC's map, and function 43/14 (read
// device identification). The block's fields are the tables of
// modbus_diagnostics.cpp, which docs/FBGATE.md holds as
// DiagnosticsDocTable() gives it (a test checks).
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

// The first register of a head counter or the offset of a station
// field, by its text in the table; -1 for none.
int DiagnosticsCounterAt(const QString &text);
int DiagnosticsStationFieldAt(const QString &text);
// The block's layout as the doc's table.
QString DiagnosticsDocTable();

// Function 43 with MEI type 14: the reply PDU (function code on) for the
// request PDU `pdu` (function code, MEI type, read code, object id), or 0
// and the exception code in *exception. Objects: 0 vendor name, 1 product
// code, 2 revision; basic conformity, stream and individual access.
bool DeviceIdentification(const uint8_t *pdu, int length, QByteArray *reply, int *exception);

} // namespace fbgate

#endif
