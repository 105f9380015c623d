// The whole of fbgate behind its command line, callable in-process.
#ifndef FBGATE_APP_H
#define FBGATE_APP_H

#include <QStringList>
#include <atomic>
#include <cstdio>

namespace fbgate {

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

} // namespace fbgate

#endif
