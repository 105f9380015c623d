// fbgate's configuration: the command line for the common case, or a JSON
// file (--config) for everything; --check reports every error of a file
// with its line and field.
#ifndef FBGATE_CONFIG_H
#define FBGATE_CONFIG_H

#include "host/core/link_options.h"
#include "host/gate/core/gate_settings.h"
#include "host/gate/history/history_settings.h"
#include "host/gate/modbus/mapping.h"
#include "host/gate/modbus/modbus_settings.h"
#include "host/gate/mqtt/mqtt_settings.h"
#include "host/gate/web/http_settings.h"

#include <QHash>
#include <QStringList>

namespace fbgate {

using fbhost::LinkKind;

struct LinkConfig : fbhost::LinkSpec {
    int timeoutMs = 0;
};

struct GateConfig {
    QString driverPath; // empty: DriverApi::DefaultPath()
    LinkConfig link;
    GateSettings gate;
    bool modbus = false;
    ModbusSettings modbusSettings;
    Mapping mapping = Mapping::Default();
    bool mqtt = false;
    MqttSettings mqttSettings;
    bool http = false;
    HttpSettings httpSettings;
    HistorySettings historySettings; // a path: keep a history
    bool verbose = false;
    int statusS = 0;   // a status report this often; 0 only at the end
    QStringList notes; // "FILE:LINE: FIELD: note: ...": not errors, shown by --check
};

enum class GateMode { Run, Check, Help };

// The command line (without the program name). With --config or --check
// the file's name is put in *configPath and only -v, --status and --driver
// may come beside it; --check FILE FILE... puts the files after the first
// in *moreChecks (without it, more files are an error).
bool ParseCommandLine(const QStringList &args, GateConfig *config, GateMode *mode, QString *configPath,
                      QString *error, QStringList *moreChecks = nullptr);
QString GateUsage();

// Reads a configuration file into *config. Every error goes into *errors as
// "FILE:LINE: FIELD: what is wrong"; false when there is any.
bool LoadConfig(const QString &path, GateConfig *config, QStringList *errors);

// For each value of a valid JSON text, the line it starts on: keys like
// "modbus.listen", "poll[0].tags[1]"; "" is the whole document.
QHash<QString, int> JsonLines(const QByteArray &text);

} // namespace fbgate

#endif
