// The whole of fbgate behind its command line, callable in-process.
#ifndef FBGATE_APP_H
#define FBGATE_APP_H

#include <QString>
#include <QStringList>
#include <atomic>
#include <cstdio>

namespace fbhost {
class Transport;
}

namespace fbgate {

class Gateway;
class ModbusServer;
class MqttBridge;
class History;

enum GateExit {
    GateExitOk = 0,     // stopped by a signal, or a configuration that checks out
    GateExitUsage = 2,  // bad option, tag or configuration file
    GateExitDriver = 3, // the driver could not be loaded or lacks an export
    GateExitListen = 4  // the Modbus port could not be opened
};

// Runs fbgate until *stop becomes true. Lines for scripts ("modbus
// ADDR:PORT" once listening) go to `out`, the log and status to `err`.
// Each time *reload turns true (SIGHUP) the configuration file is read and
// checked again; a file with errors is refused with them, the running
// configuration kept.
int RunGate(const QStringList &args, FILE *out, FILE *err, const std::atomic<bool> *stop,
            std::atomic<bool> *reload = nullptr);

// The status report fbgate writes every --status seconds and at its end.
QString StatusReport(const Gateway &g, const fbhost::Transport &link, const ModbusServer *modbus,
                     const MqttBridge *mqtt, const History *history = nullptr);

} // namespace fbgate

#endif
