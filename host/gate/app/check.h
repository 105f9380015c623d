// fbgate --check FILE [FILE...]: each file's errors and notes, what the
// machine must offer it (machine_check.h) and its summary. Files checked
// together are taken as gateways run side by side on this machine; what two
// of them would share and fight over is said after the files' own lines:
// one MQTT client id on one broker, a listening port, a history file.
#ifndef FBGATE_CHECK_H
#define FBGATE_CHECK_H

#include "host/gate/app/config.h"

#include <QList>
#include <QString>
#include <functional>

namespace fbgate {

struct CheckedConfig {
    QString path; // as given on the command line
    GateConfig config;
};

struct Clash {
    // An error where a gateway could not start or would record wrong data
    // (exit 2, as for an error in a file); a warning where both run but
    // fight (exit unchanged).
    bool error = false;
    QString text; // "warning: a.json and b.json both connect to ..."
};

// What the configurations would share, each pair once; within one file the
// Modbus and web ports too.
QList<Clash> FindClashes(const QList<CheckedConfig> &configs);

// Checks each of `paths` and then the clashes between them; lines for the
// user to `out`, errors to `err`. Gives the exit status: 0 when every file
// checks out (warnings allowed), 2 on any error.
int RunCheck(const QStringList &paths, const GateConfig &commandLine,
             const std::function<void(const QString &)> &out,
             const std::function<void(const QString &)> &err);

} // namespace fbgate

#endif
