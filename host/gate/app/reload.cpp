#include "host/gate/app/reload.h"

#include "host/gate/app/settings.h"

namespace fbgate {
namespace {

bool SameTags(const QVector<PollGroup> &a, const QVector<PollGroup> &b) {
    if (a.size() != b.size()) return false;
    for (int g = 0; g < a.size(); ++g) {
        if (a[g].intervalMs != b[g].intervalMs || a[g].deadband != b[g].deadband ||
            a[g].tags.size() != b[g].tags.size())
            return false;
        for (int t = 0; t < a[g].tags.size(); ++t)
            if (a[g].tags[t].text != b[g].tags[t].text || a[g].tags[t].station != b[g].tags[t].station)
                return false;
    }
    return true;
}

bool SameMap(const Mapping &a, const Mapping &b) {
    if (a.Ranges().size() != b.Ranges().size()) return false;
    for (int i = 0; i < a.Ranges().size(); ++i) {
        const MapRange &x = a.Ranges()[i], &y = b.Ranges()[i];
        if (x.space != y.space || x.address != y.address || x.count != y.count || x.area != y.area ||
            x.first != y.first || x.writable != y.writable)
            return false;
    }
    return true;
}

bool SameMqtt(const MqttSettings &a, const MqttSettings &b) {
    return a.host == b.host && a.port == b.port && a.clientId == b.clientId && a.prefix == b.prefix &&
           a.user == b.user && a.password == b.password && a.keepaliveS == b.keepaliveS &&
           a.republishS == b.republishS && a.maxPayload == b.maxPayload &&
           a.backlogMessages == b.backlogMessages && a.spillMessages == b.spillMessages &&
           a.caFile == b.caFile && a.certFile == b.certFile && a.keyFile == b.keyFile &&
           a.allowPlainPassword == b.allowPlainPassword && a.format == b.format &&
           a.perElement == b.perElement && a.groupId == b.groupId && a.edgeNodeId == b.edgeNodeId &&
           a.primaryHost == b.primaryHost && a.sparkplugUInt32InLong == b.sparkplugUInt32InLong;
}

bool SameLink(const LinkConfig &a, const LinkConfig &b) {
    return a.kind == b.kind && a.host == b.host && a.port == b.port && a.echo == b.echo &&
           a.serial.device == b.serial.device && a.serial.parity == b.serial.parity;
}

bool SameHttp(const HttpSettings &a, const HttpSettings &b) {
    if (a.tokens.size() != b.tokens.size()) return false;
    for (int i = 0; i < a.tokens.size(); ++i)
        if (a.tokens[i].name != b.tokens[i].name || a.tokens[i].secret != b.tokens[i].secret ||
            a.tokens[i].writes != b.tokens[i].writes)
            return false;
    return a.host == b.host && a.port == b.port && a.token == b.token && a.hosts == b.hosts &&
           a.maxSseClients == b.maxSseClients && a.maxConnections == b.maxConnections &&
           a.maxPerAddress == b.maxPerAddress && a.requestDeadlineMs == b.requestDeadlineMs &&
           a.idleTimeoutS == b.idleTimeoutS;
}

} // namespace

ReloadPlan PlanReload(const GateConfig &running, const GateConfig &fresh, const QVector<int> &served) {
    ReloadPlan plan;
    QStringList &waiting = plan.waiting;
    // The settings of the table, but those the live parts below take.
    for (const NumberSetting &s : NumberSettings()) {
        const QString key = QString::fromLatin1(s.key);
        if (!s.get || key.startsWith("mqtt.")) continue;
        if (s.get(running) != s.get(fresh)) waiting.append(key);
    }
    if (!SameLink(running.link, fresh.link)) waiting.append("the link");
    if (running.driverPath != fresh.driverPath) waiting.append("the driver");
    if (running.gate.stations != fresh.gate.stations) waiting.append("the stations served");
    if (running.modbus != fresh.modbus || running.modbusSettings.host != fresh.modbusSettings.host ||
        running.modbusSettings.port != fresh.modbusSettings.port)
        waiting.append("modbus.listen");
    if (running.http != fresh.http || !SameHttp(running.httpSettings, fresh.httpSettings))
        waiting.append("http");
    if (running.historySettings.path != fresh.historySettings.path ||
        running.historySettings.flushMs != fresh.historySettings.flushMs)
        waiting.append("history");
    if (running.verbose != fresh.verbose) waiting.append("verbose");

    if (!SameTags(running.gate.groups, fresh.gate.groups)) {
        // The stations are the driver's, set at the start.
        QString unserved;
        for (const PollGroup &g : fresh.gate.groups)
            for (const fbhost::Tag &t : g.tags) {
                const int station = t.station ? t.station : fresh.gate.defaultStation;
                if (unserved.isEmpty() && !served.contains(station))
                    unserved = QString("the tags (%1 is on station %2, not served since the start)")
                                   .arg(t.text)
                                   .arg(station);
            }
        if (!unserved.isEmpty())
            waiting.append(unserved);
        else if (running.gate.defaultStation != fresh.gate.defaultStation)
            waiting.append("the tags (link.station differs)");
        else
            plan.tags = true;
    }
    if (running.modbus && fresh.modbus &&
        (!SameMap(running.mapping, fresh.mapping) ||
         running.modbusSettings.units != fresh.modbusSettings.units))
        plan.mapping = true;

    const bool sparkplug = running.mqttSettings.format == MqttSettings::Format::Sparkplug;
    const bool freshSparkplug = fresh.mqttSettings.format == MqttSettings::Format::Sparkplug;
    if (running.mqtt != fresh.mqtt || sparkplug != freshSparkplug) {
        waiting.append("mqtt (turned on or off, or to or from Sparkplug)");
    } else if (running.mqtt && !SameMqtt(running.mqttSettings, fresh.mqttSettings)) {
        plan.mqtt = true;
    }
    return plan;
}

} // namespace fbgate
