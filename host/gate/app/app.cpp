#include "host/gate/app/app.h"

#include "host/core/statistics.h"
#include "host/gate/app/check.h"
#include "host/gate/app/config.h"
#include "host/gate/app/log_queue.h"
#include "host/gate/app/reload.h"
#include "host/gate/app/service.h"
#include "host/gate/core/audit.h"
#include "host/gate/history/history.h"
#include "host/gate/history/spill.h"
#include "host/gate/modbus/modbus_server.h"
#include "host/gate/mqtt/mqtt_bridge.h"
#include "host/gate/mqtt/sparkplug.h"
#include "host/gate/web/board.h"
#include "host/gate/web/http_server.h"

#include <QDateTime>
#include <QThread>
#include <functional>
#include <set>

namespace fbgate {
namespace {

// The embedded PLC answers every station the gateway serves.
std::unique_ptr<fbhost::Transport> MakeLink(const GateConfig &c) {
    std::set<int> stations{c.gate.defaultStation};
    for (const PollGroup &g : c.gate.groups)
        for (const fbhost::Tag &t : g.tags)
            if (t.station) stations.insert(t.station);
    for (const int s : c.gate.stations)
        stations.insert(s);
    return fbhost::MakeLink(c.link, stations);
}

QString LinkStateText(StationState state) {
    return state == StationState::Up     ? "answering"
           : state == StationState::Down ? "not answering"
                                         : StationStateText(state);
}

} // namespace

QString StatusReport(const Gateway &g, const fbhost::Transport &link, const ModbusServer *modbus,
                     const MqttBridge *mqtt, const History *history) {
    const GateStats s = g.Stats();
    QString out =
        QString("--- fbgate status after %1 s\n").arg(QString::number(s.elapsedMs / 1000.0, 'f', 1));
    out += QString("link %1: PLC %2, %3 poll cycles\n")
               .arg(link.Describe(), LinkStateText(g.LinkState()))
               .arg(s.cycles);
    for (const StationHealth &h : g.Health())
        out +=
            QString("  station %1: %2, %3 frames, %4 good, %5 retried, %6 abandoned, %7 refused, %8 answered "
                    "at once while down, latency p50 %9 ms p99 %10 ms\n")
                .arg(h.station)
                .arg(StationStateText(h.state))
                .arg(h.frames)
                .arg(h.good)
                .arg(h.retries)
                .arg(h.abandonments)
                .arg(h.refusals)
                .arg(h.failedFast)
                .arg(h.latencyP50Ms, 0, 'f', 2)
                .arg(h.latencyP99Ms, 0, 'f', 2);
    out += QString("reads %1 from the image, %2 one-shot, %3 failed; writes %4 done, %5 failed\n")
               .arg(s.imageReads)
               .arg(s.onceReads)
               .arg(s.failedReads)
               .arg(s.writes)
               .arg(s.failedWrites);
    if (modbus) {
        out += QString("modbus %1: %2 requests, %3 exceptions\n")
                   .arg(modbus->Address())
                   .arg(modbus->Requests())
                   .arg(modbus->Exceptions());
        for (const ModbusClientStats &c : modbus->Clients())
            out += QString("  client %1: %2 requests, %3 exceptions%4\n")
                       .arg(c.peer)
                       .arg(c.requests)
                       .arg(c.exceptions)
                       .arg(c.open ? "" : " (gone)");
    }
    if (mqtt) out += QString("mqtt %1\n").arg(mqtt->State());
    if (history) {
        const QString trouble = history->Trouble();
        out += QString("history %1: %2 rows written, %3 lost%4\n")
                   .arg(history->Settings().path)
                   .arg(history->RowsWritten())
                   .arg(history->Failures())
                   .arg(trouble.isEmpty() ? QString() : "; " + trouble);
    }
    fbhost::RunSummary summary;
    summary.counters = s.exchange;
    // The link's frames, good replies, retries and abandonments are its
    // stations' as the health counts them (a refusal is a good reply, not
    // an abandonment), the figures every other view gives.
    summary.counters.framesSent = summary.counters.good = summary.counters.retried =
        summary.counters.abandoned = 0;
    for (const StationHealth &h : g.Health()) {
        summary.counters.framesSent += h.frames;
        summary.counters.good += h.good;
        summary.counters.retried += h.retries;
        summary.counters.abandoned += h.abandonments;
    }
    summary.cycles = static_cast<int>(s.cycles);
    summary.elapsedMs = s.elapsedMs;
    return out + fbhost::StatisticsText(summary);
}

namespace {

// What a reload reaches in the running gateway.
struct Running {
    const GateConfig &commandLine; // what the file is read over, as at the start
    GateConfig &config;
    Gateway &gateway;
    ModbusServer *modbus;
    MqttBridge *mqtt;
    SparkplugNode *sparkplug;
    QVector<PollGroup> &retagGroups; // the list being taken up, for the retag listener
};

QString Listed(const QStringList &items) {
    if (items.size() <= 1) return items.join(QString());
    return QStringList(items.mid(0, items.size() - 1)).join(", ") + " and " + items.last();
}

// SIGHUP: the file read and checked again. A file with errors is refused
// with every error, the running configuration kept. Of a sound one, the
// tags and poll groups, the Modbus map and the settings of the MQTT client
// or the Sparkplug node take effect now (the Modbus clients stay
// connected; a Sparkplug node announces new tags by a rebirth and new
// settings by a new session); what cannot change
// while running (the link, listen addresses, ...) is named, and waits for
// the next start.
void Reload(const QString &configPath, Running &run, ServiceNotifier &service,
            const std::function<void(const QString &)> &log) {
    service.Reloading();
    if (configPath.isEmpty()) {
        log("reload: no configuration file (the command line's settings stay)");
        service.Ready("serving; reload: no configuration file");
        return;
    }
    GateConfig fresh = run.commandLine;
    QStringList errors;
    if (!LoadConfig(configPath, &fresh, &errors)) {
        for (const QString &e : errors)
            log("reload refused: " + e);
        log(QString("reload refused: %1 error%2 in %3; the running configuration is kept")
                .arg(errors.size())
                .arg(errors.size() == 1 ? "" : "s")
                .arg(configPath));
        service.Ready(QString("serving; reload refused: %1 error%2 in %3")
                          .arg(errors.size())
                          .arg(errors.size() == 1 ? "" : "s")
                          .arg(configPath));
        return;
    }
    ReloadPlan plan = PlanReload(run.config, fresh, run.gateway.Stations());
    QStringList applied;
    if (plan.tags) {
        QString why;
        run.retagGroups = fresh.gate.groups;
        if (run.gateway.Retag(fresh.gate.groups, &why)) {
            run.config.gate.groups = fresh.gate.groups;
            int tags = 0;
            for (const PollGroup &g : fresh.gate.groups)
                tags += g.tags.size();
            applied.append(QString("%1 tag%2 in %3 poll group%4")
                               .arg(tags)
                               .arg(tags == 1 ? "" : "s")
                               .arg(fresh.gate.groups.size())
                               .arg(fresh.gate.groups.size() == 1 ? "" : "s"));
        } else {
            plan.waiting.append(QString("the tags (%1)").arg(why));
        }
    }
    if (plan.mapping && run.modbus) {
        run.modbus->SetMap(fresh.mapping, fresh.modbusSettings.units);
        run.config.mapping = fresh.mapping;
        run.config.modbusSettings.units = fresh.modbusSettings.units;
        applied.append(QString("the Modbus map (%1 range%2)")
                           .arg(fresh.mapping.Ranges().size())
                           .arg(fresh.mapping.Ranges().size() == 1 ? "" : "s"));
    }
    if (plan.mqtt && run.sparkplug) {
        QString error;
        if (run.sparkplug->Restart(fresh.mqttSettings, &error)) {
            run.config.mqttSettings = fresh.mqttSettings;
            applied.append(
                QString("Sparkplug B (a new session as %1/%2 on %3:%4)")
                    .arg(fresh.mqttSettings.groupId, fresh.mqttSettings.edgeNodeId, fresh.mqttSettings.host)
                    .arg(fresh.mqttSettings.port));
        } else {
            log(QString("reload: the Sparkplug node cannot start with the new settings (%1); the old ones "
                        "are kept")
                    .arg(error));
            QString again;
            if (!run.sparkplug->Restart(run.config.mqttSettings, &again))
                log(QString("reload: the Sparkplug node cannot start again: %1").arg(again));
        }
    }
    if (plan.mqtt && run.mqtt) {
        QString error;
        if (run.mqtt->Restart(fresh.mqttSettings, &error)) {
            run.config.mqttSettings = fresh.mqttSettings;
            applied.append(QString("MQTT (connecting to %1:%2, prefix %3)")
                               .arg(fresh.mqttSettings.host)
                               .arg(fresh.mqttSettings.port)
                               .arg(fresh.mqttSettings.prefix));
        } else {
            log(QString(
                    "reload: the MQTT client cannot start with the new settings (%1); the old ones are kept")
                    .arg(error));
            QString again;
            if (!run.mqtt->Restart(run.config.mqttSettings, &again))
                log(QString("reload: the MQTT client cannot start again: %1").arg(again));
        }
    }
    const QString now = applied.isEmpty() ? QString() : "now in effect: " + Listed(applied);
    const QString later = plan.waiting.isEmpty()
                              ? QString()
                              : QString("%1 take%2 effect at the next restart (systemctl restart fbgate)")
                                    .arg(Listed(plan.waiting))
                                    .arg(plan.waiting.size() == 1 ? "s" : "");
    if (now.isEmpty() && later.isEmpty()) {
        log(QString("reload: %1 checks out; nothing in it changed").arg(configPath));
        service.Ready(QString("serving; %1 reloaded, nothing changed").arg(configPath));
        return;
    }
    if (!now.isEmpty()) log(QString("reload: %1: %2").arg(configPath, now));
    if (!later.isEmpty()) log(QString("reload: %1: %2").arg(configPath, later));
    service.Ready(QString("serving; %1 reloaded%2%3")
                      .arg(configPath)
                      .arg(now.isEmpty() ? QString() : "; " + now)
                      .arg(later.isEmpty() ? QString() : "; " + later));
}

} // namespace

int RunGate(const QStringList &args, FILE *out, FILE *err, const std::atomic<bool> *stop,
            std::atomic<bool> *reload) {
    // Every line goes through the log's own thread; its destructor, the
    // last to run here, writes what is left.
    LogQueue logs;
    const auto print = [&logs](FILE *f, const QString &text) { logs.Write(f, text); };
    // Under systemd: readiness and watchdog notices, and the log filed by
    // priority in the journal (errors as errors, lines of their own).
    ServiceNotifier service(err);
    const auto printError = [&](const QString &text) {
        print(err, service.ToJournal() ? service.LogLine(LogPriority::Error, text) : text);
    };
    GateConfig config;
    GateMode mode;
    QString configPath, error;
    QStringList moreChecks;
    if (!ParseCommandLine(args, &config, &mode, &configPath, &error, &moreChecks)) {
        printError(QString("fbgate: %1\nTry fbgate --help.\n").arg(error));
        return GateExitUsage;
    }
    if (mode == GateMode::Help) {
        print(out, GateUsage());
        return GateExitOk;
    }
    if (mode == GateMode::Check)
        return RunCheck(
            QStringList{configPath} + moreChecks, config, [&](const QString &line) { print(out, line); },
            printError);
    const GateConfig commandLine = config;
    if (!configPath.isEmpty()) {
        QStringList errors;
        if (!LoadConfig(configPath, &config, &errors)) {
            for (const QString &e : errors)
                printError(e + "\n");
            printError(QString("fbgate: %1 error%2 in %3\n")
                           .arg(errors.size())
                           .arg(errors.size() == 1 ? "" : "s")
                           .arg(configPath));
            return GateExitUsage;
        }
    }

    const auto log = [&](const QString &text) { print(err, service.LogLine(NoticePriority(text), text)); };
    const auto fail = [&](const QString &text) { printError(QString("fbgate: %1\n").arg(text)); };

    fbhost::DriverApi api;
    const QString driverPath =
        config.driverPath.isEmpty() ? fbhost::DriverApi::DefaultPath() : config.driverPath;
    if (!api.Load(driverPath, &error)) {
        fail(error);
        return GateExitDriver;
    }
    std::unique_ptr<fbhost::Transport> link = MakeLink(config);
    if (!link->Open(&error)) log(QString("%1; retrying").arg(error));

    Gateway gateway(api, *link, config.gate);
    // Every write from any front end is on record: a log line, and the
    // history's writes table when there is one.
    Audit audit;
    audit.SetLog(log);
    // Before the front ends, so that on every way out it outlives their
    // threads, which record writes into it.
    std::unique_ptr<History> history;
    std::unique_ptr<ModbusServer> modbus;
    std::unique_ptr<HistorySpill> spill; // outlives the bridge, which uses it
    std::unique_ptr<MqttBridge> mqtt;
    std::unique_ptr<SparkplugNode> sparkplug;
    std::unique_ptr<Board> board;
    std::unique_ptr<HttpServer> http;
    gateway.SetNotice([&](const QString &text) { log(text); });
    if (config.verbose)
        gateway.SetFrameLog([&](const fbhost::FrameEvent &e) { print(err, fbhost::RenderFrame(e)); });
    if (config.mqtt && config.mqttSettings.format == MqttSettings::Format::Sparkplug) {
        sparkplug = std::make_unique<SparkplugNode>(gateway, config.mqttSettings);
        sparkplug->SetNotice(log, config.verbose);
        sparkplug->SetAudit(&audit);
        sparkplug->SetStationHealth([&](int station) {
            for (const StationHealth &h : gateway.Health())
                if (h.station == station) return h.state == StationState::Up;
            return false;
        });
        if (!sparkplug->Start(&error)) {
            fail(error);
            return GateExitListen;
        }
    } else if (config.mqtt) {
        mqtt = std::make_unique<MqttBridge>(gateway, config.mqttSettings);
        mqtt->SetNotice(log, config.verbose);
        mqtt->SetAudit(&audit);
    }
    if (!config.historySettings.path.isEmpty()) {
        // A history that cannot be opened is logged and tried again; Modbus,
        // MQTT and the page are served without it meanwhile.
        history = std::make_unique<History>(config.historySettings);
        history->SetNotice(log);
        history->Open(&error);
        audit.SetSink([&](const AuditRecord &r) {
            history->RecordWrite(WriteRow{r.timeMs, FrontName(r.front), r.source, r.station, r.elements,
                                          r.values, WriteResultName(r.result), r.detail});
        });
    }
    if (mqtt && history && config.mqttSettings.spillMessages > 0) {
        // A full memory backlog goes on into the history file.
        spill = std::make_unique<HistorySpill>();
        QString why;
        if (spill->Open(config.historySettings.path, static_cast<size_t>(config.mqttSettings.spillMessages),
                        &why)) {
            mqtt->SetSpill(spill.get());
        } else {
            log(QString("mqtt: %1; the backlog is kept in memory only").arg(why));
            spill.reset();
        }
    }
    if (config.http || history) {
        board = std::make_unique<Board>(gateway, config.gate, history.get());
        gateway.SetStepListener([&](const fbhost::ExchangeStep &s, double ms) { board->OnStep(s, ms); });
        board->Start();
    }
    QVector<PollGroup> retagGroups; // a reload's new tag list, for the board

    if (mqtt || sparkplug || board) {
        gateway.SetTagListener([&](const TagState &t) {
            if (mqtt) mqtt->TagChanged(t);
            if (sparkplug) sparkplug->TagChanged(t);
            if (board) board->OnTag(t);
        });
        gateway.SetRetagListener([&](const QVector<int> &fromOld, const QVector<TagState> &removed) {
            if (board) board->OnRetag(retagGroups, fromOld);
            if (mqtt) mqtt->TagsRemoved(removed);
            if (sparkplug) sparkplug->TagsReplaced();
        });
    }
    if (mqtt || sparkplug || board) {
        gateway.SetStationListener([&](int station, bool up, const QString &) {
            if (mqtt) mqtt->StationChanged(station, up);
            if (sparkplug) sparkplug->StationChanged(station, up);
            if (board) board->OnStation();
        });
    }
    // The MQTT client exists before the exchange thread reports to it.
    if (mqtt && !mqtt->Start(&error)) {
        fail(error);
        return GateExitListen;
    }
    if (!gateway.Start(&error)) {
        fail(error);
        return GateExitDriver;
    }
    if (config.modbus) {
        modbus = std::make_unique<ModbusServer>(gateway, config.mapping, config.modbusSettings);
        modbus->SetNotice(log, config.verbose);
        modbus->SetAudit(&audit);
        if (!modbus->Start(&error)) {
            fail(error);
            gateway.Stop();
            return GateExitListen;
        }
        print(out, QString("modbus %1\n").arg(modbus->Address()));
    }
    if (config.http) {
        http = std::make_unique<HttpServer>(gateway, *board, config.httpSettings);
        http->SetParts(modbus.get(), mqtt.get(), history.get(), link->Describe());
        http->SetAudit(&audit);
        if (!http->Start(&error)) {
            fail(error);
            gateway.Stop();
            return GateExitListen;
        }
        print(out, QString("http http://%1/\n").arg(http->Address()));
    }
    log(QString("serving %1%2%3%4%5")
            .arg(link->Describe())
            .arg(modbus ? QString(", Modbus on %1").arg(modbus->Address()) : QString())
            .arg(http ? QString(", web page on http://%1/ (%2)")
                            .arg(http->Address(),
                                 config.httpSettings.token.isEmpty() && config.httpSettings.tokens.isEmpty()
                                     ? QString("read-only")
                                     : QString("writes with %1 token%2")
                                           .arg(config.httpSettings.tokens.size() +
                                                !config.httpSettings.token.isEmpty())
                                           .arg(config.httpSettings.tokens.size() +
                                                            !config.httpSettings.token.isEmpty() ==
                                                        1
                                                    ? ""
                                                    : "s"))
                      : QString())
            .arg(history ? QString(", history in %1").arg(config.historySettings.path) : QString())
            .arg(mqtt ? QString(", MQTT prefix %1 on %2:%3")
                            .arg(config.mqttSettings.prefix, config.mqttSettings.host)
                            .arg(config.mqttSettings.port)
                 : sparkplug ? QString(", Sparkplug B as %1/%2 on %3:%4")
                                   .arg(config.mqttSettings.groupId, config.mqttSettings.edgeNodeId,
                                        config.mqttSettings.host)
                                   .arg(config.mqttSettings.port)
                             : QString()));

    service.Ready(QString("serving %1").arg(link->Describe()));

    Running running{commandLine, config, gateway, modbus.get(), mqtt.get(), sparkplug.get(), retagGroups};
    QElapsedTimer sinceStatus;
    sinceStatus.start();
    while (!(stop && stop->load())) {
        QThread::msleep(50);
        if (reload && reload->exchange(false)) Reload(configPath, running, service, log);
        // The watchdog hears from the main loop only while the gateway
        // answers it (its statistics are read under the exchange's lock).
        if (service.Watchdog()) {
            (void)gateway.Stats();
            service.Alive();
        }
        if (config.statusS > 0 && sinceStatus.elapsed() >= 1000LL * config.statusS) {
            print(err, StatusReport(gateway, *link, modbus.get(), mqtt.get(), history.get()) +
                           (sparkplug ? sparkplug->State() + "\n" : QString()));
            sinceStatus.restart();
        }
    }
    service.Stopping();
    // The exchange thread ends first: requests still waiting are answered
    // (0B, "gateway stopping") and no listener is called any more, so the
    // broker clients, which go next, publish nothing after their last word
    // ("offline", NDEATH) and nothing through a client being destroyed.
    // The Modbus clients go last.
    if (http) http->Stop();
    gateway.Stop();
    if (mqtt) mqtt->Stop();
    if (sparkplug) sparkplug->Stop();
    if (modbus) modbus->Stop();
    if (board) board->Stop();
    if (history) history->Close();
    print(err, StatusReport(gateway, *link, modbus.get(), mqtt.get(), history.get()) +
                   (sparkplug ? sparkplug->State() + "\n" : QString()));
    link->Close();
    return GateExitOk;
}

} // namespace fbgate
