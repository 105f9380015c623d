// What --check asks of the machine beside the file: that the history's
// folder and file can be written, the serial port is there and may be
// opened, the TLS and secret files can be read and the listening ports are
// free to bind, each for the user running the check (under systemd the
// service's own user, in its sandbox).
#ifndef FBGATE_MACHINE_CHECK_H
#define FBGATE_MACHINE_CHECK_H

#include "host/gate/app/config.h"

#include <QStringList>

namespace fbgate {

struct MachineLine {
    bool ok = false;
    QString text; // "history /var/lib/fbgate/history.db: writable"
};

QList<MachineLine> CheckMachine(const GateConfig &config);

} // namespace fbgate

#endif
