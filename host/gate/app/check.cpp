#include "host/gate/app/check.h"

#include "host/gate/app/app.h"
#include "host/gate/app/machine_check.h"
#include "host/gate/mqtt/mqtt_bridge.h"

#include <QDir>
#include <QFileInfo>

namespace fbgate {
namespace {

QString Plural(int n, const char *one, const char *many) {
    return QString("%1 %2").arg(n).arg(n == 1 ? one : many);
}

// A listening socket of one file: its field, address as written and port.
struct Listen {
    int file;
    const char *field; // "modbus.listen", "http.listen"
    QString host;
    int port;
};

QString Address(const Listen &l) {
    return QString(l.host.contains(':') ? "[%1]:%2" : "%1:%2").arg(l.host).arg(l.port);
}

bool AnyAddress(const QString &host) {
    return host.isEmpty() || host == "0.0.0.0" || host == "::";
}

// Two sockets that cannot both be bound: one port (0 picks a free one, so
// never), and one address, or an address of every interface beside one of
// its family (0.0.0.0 takes every IPv4 address, :: every address).
bool Overlap(const Listen &a, const Listen &b) {
    if (a.port == 0 || a.port != b.port) return false;
    if (a.host.compare(b.host, Qt::CaseInsensitive) == 0) return true;
    const auto covers = [](const QString &any, const QString &other) {
        if (any == "::" || any.isEmpty()) return true;
        return any == "0.0.0.0" && !other.contains(':');
    };
    return (AnyAddress(a.host) && covers(a.host, b.host)) || (AnyAddress(b.host) && covers(b.host, a.host));
}

// The file SQLite would open: links and "." resolved as far as the path
// exists, so that two spellings of one file compare equal.
QString HistoryFile(const QString &path) {
    const QFileInfo file(path);
    if (file.exists()) return file.canonicalFilePath();
    const QString folder = QFileInfo(file.absolutePath()).canonicalFilePath();
    return QDir::cleanPath((folder.isEmpty() ? file.absolutePath() : folder) + "/" + file.fileName());
}

QString SameBroker(const MqttSettings &a, const MqttSettings &b) {
    if (a.port != b.port || a.host.compare(b.host, Qt::CaseInsensitive) != 0) return QString();
    return QString(a.host.contains(':') ? "[%1]:%2" : "%1:%2").arg(a.host).arg(a.port);
}

} // namespace

QList<Clash> FindClashes(const QList<CheckedConfig> &configs) {
    QList<Clash> clashes;
    QList<Listen> listens;
    for (int i = 0; i < configs.size(); ++i) {
        const GateConfig &c = configs[i].config;
        if (c.modbus) listens.append({i, "modbus.listen", c.modbusSettings.host, c.modbusSettings.port});
        if (c.http) listens.append({i, "http.listen", c.httpSettings.host, c.httpSettings.port});
    }
    for (int x = 0; x < listens.size(); ++x) {
        for (int y = x + 1; y < listens.size(); ++y) {
            const Listen &a = listens[x], &b = listens[y];
            if (!Overlap(a, b)) continue;
            const QString &fa = configs[a.file].path, &fb = configs[b.file].path;
            clashes.append(
                {true,
                 a.file == b.file
                     ? QString("error: %1 %2 %3 and %4 %5 take the same port: fbgate cannot listen on the "
                               "second and stops with exit 4 (give one of them another port)")
                           .arg(fa, a.field, Address(a), b.field, Address(b))
                     : QString("error: %1 %2 %3 and %4 %5 %6 take the same port: the gateway started "
                               "second cannot listen and stops with exit 4 (give one of them another "
                               "port)")
                           .arg(fa, a.field, Address(a), fb, b.field, Address(b))});
        }
    }
    for (int i = 0; i < configs.size(); ++i) {
        for (int j = i + 1; j < configs.size(); ++j) {
            const GateConfig &a = configs[i].config, &b = configs[j].config;
            const QString &fa = configs[i].path, &fb = configs[j].path;
            if (a.mqtt && b.mqtt) {
                const QString broker = SameBroker(a.mqttSettings, b.mqttSettings);
                const QString id = ClientIdOf(a.mqttSettings);
                if (!broker.isEmpty() && id == ClientIdOf(b.mqttSettings))
                    clashes.append(
                        {false, QString("warning: %1 and %2 both connect to %3 as client id \"%4\": "
                                        "the broker disconnects one when the other connects, and "
                                        "so on in turn (set mqtt.client_id in one of them)")
                                    .arg(fa, fb, broker, id)});
            }
            const QString &ha = a.historySettings.path, &hb = b.historySettings.path;
            if (!ha.isEmpty() && !hb.isEmpty() && HistoryFile(ha) == HistoryFile(hb))
                clashes.append(
                    {true, QString("error: %1 and %2 both keep their history in %3: a tag of one name and "
                                   "station (D0@1) of both PLCs would go into one series, and each gateway "
                                   "would prune the other's rows (give each its own history.file)")
                               .arg(fa, fb, HistoryFile(ha))});
        }
    }
    return clashes;
}

int RunCheck(const QStringList &paths, const GateConfig &commandLine,
             const std::function<void(const QString &)> &out,
             const std::function<void(const QString &)> &err) {
    // A file named twice is one gateway, checked once.
    QStringList files, seen;
    for (const QString &p : paths) {
        const QString canonical = QFileInfo(p).canonicalFilePath(); // "" for a file not there
        if (!canonical.isEmpty() && seen.contains(canonical)) continue;
        if (!canonical.isEmpty()) seen.append(canonical);
        files.append(p);
    }
    const bool several = files.size() > 1;
    bool failed = false;
    QList<CheckedConfig> loaded;
    for (const QString &path : files) {
        GateConfig config = commandLine;
        QStringList errors;
        if (!LoadConfig(path, &config, &errors)) {
            for (const QString &e : errors)
                err(e + "\n");
            err(QString("fbgate: %1 in %2\n").arg(Plural(errors.size(), "error", "errors"), path));
            failed = true;
            continue;
        }
        for (const QString &n : config.notes)
            out(n + "\n");
        int tags = 0;
        for (const PollGroup &g : config.gate.groups)
            tags += g.tags.size();
        // The machine as the service meets it: a line per check.
        int troubles = 0;
        for (const MachineLine &m : CheckMachine(config)) {
            const QString line = QString("%1: %2%3\n").arg(path, m.ok ? "" : "error: ", m.text);
            if (m.ok) {
                out(line);
            } else {
                err(line);
                ++troubles;
            }
        }
        if (troubles) {
            err(QString("fbgate: %1 on this machine for %2\n")
                    .arg(Plural(troubles, "error", "errors"), path));
            failed = true;
            continue;
        }
        const int ranges = config.modbus ? config.mapping.Ranges().size() : 0;
        out(QString("%1: ok: %2 in %3, %4%5\n")
                .arg(path, Plural(tags, "tag", "tags"),
                     Plural(config.gate.groups.size(), "poll group", "poll groups"),
                     Plural(ranges, "Modbus range", "Modbus ranges"),
                     config.mqtt ? QString(", MQTT %1:%2 as client id %3")
                                       .arg(config.mqttSettings.host)
                                       .arg(config.mqttSettings.port)
                                       .arg(ClientIdOf(config.mqttSettings))
                                 : QString()));
        // Two gateways on one broker with one client id knock each other
        // off it: the old default is the likely one to be shared.
        if (config.mqtt && config.mqttSettings.clientId == "fbgate")
            out(QString("%1warning: mqtt.client_id \"fbgate\" is what every gateway used by default before; "
                        "two gateways with one client id knock each other off the broker (leave it out for "
                        "fbgate-HOST-PREFIX)\n")
                    .arg(several ? path + ": " : QString()));
        loaded.append({path, config});
    }
    int clashErrors = 0;
    for (const Clash &c : FindClashes(loaded)) {
        if (c.error) {
            err(c.text + "\n");
            ++clashErrors;
        } else {
            out(c.text + "\n");
        }
    }
    if (clashErrors) {
        QString names = files.last();
        if (several) names = files.mid(0, files.size() - 1).join(", ") + " and " + names;
        err(QString("fbgate: %1 %2 %3\n")
                .arg(Plural(clashErrors, "error", "errors"), several ? "between" : "in", names));
        failed = true;
    }
    return failed ? GateExitUsage : GateExitOk;
}

} // namespace fbgate
