#include "host/gate/app/settings.h"

#include "host/core/session.h"
#include "host/core/transport.h"
#include "host/gate/app/config.h"
#include "protocol/areas.h"

#include <QStringList>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fbgate {
namespace {

// Durations and sizes no setting needs more of.
constexpr int kMaxTimeoutMs = 600000;    // ten minutes
constexpr int kMaxIntervalMs = 86400000; // a day
constexpr int kMaxSeconds = 86400;       // a day
constexpr int kMaxRetries = 100;
constexpr int kMaxRetentionDays = 36500; // a hundred years
constexpr int kMaxModbusClients = 1024;
constexpr int kMinKeepaliveS = 5, kMaxKeepaliveS = 3600;
constexpr int kMinPayload = 16, kMaxPayload = 256 * 1024 * 1024;
constexpr int kMaxPort = 65535;
constexpr int kMaxBacklog = 10000000;
constexpr int kMaxSpill = 100000000;

// One row per number setting; lambdas reach its field.
#define FIELD(expr)                                                                                          \
    [](const GateConfig &c) { return static_cast<int>(c.expr); },                                            \
        [](GateConfig &c, int v) { c.expr = static_cast<decltype(c.expr)>(v); }

const std::vector<NumberSetting> kSettings = {
    {"link.timeout_ms", "timeout", "MS", 1, kMaxTimeoutMs, "reply timeout", "from the frame and line speed",
     FIELD(link.timeoutMs)},
    {"link.retries", "retries", "N", 0, kMaxRetries, "retransmissions before a request is abandoned", nullptr,
     FIELD(gate.retryLimit)},
    {"link.max_units", "max-units", "N", 1, fbhost::kMaxUnitsPerFrame, "units per request frame", nullptr,
     FIELD(gate.maxUnitsPerFrame)},
    {"link.station", "station", "N", fatek::kFirstAnsweringStation, fatek::kLastAnsweringStation,
     "station of tags without @", nullptr, FIELD(gate.defaultStation)},
    {"link.baud", "baud", "N", fbhost::kMinBaud, fbhost::kMaxBaud, "serial line speed", nullptr,
     FIELD(link.serial.baud)},
    {"link.data_bits", "data-bits", "N", fbhost::kMinDataBits, fbhost::kMaxDataBits, "serial data bits",
     nullptr, FIELD(link.serial.dataBits)},
    {"link.stop_bits", "stop-bits", "N", fbhost::kMinStopBits, fbhost::kMaxStopBits, "serial stop bits",
     nullptr, FIELD(link.serial.stopBits)},
    {"poll[].interval_ms", "interval", "MS", 0, kMaxIntervalMs,
     "time from one poll cycle's start to the next", nullptr, nullptr, nullptr},
    {"modbus.max_clients", nullptr, nullptr, 1, kMaxModbusClients, "Modbus connections served at once",
     nullptr, FIELD(modbusSettings.maxClients)},
    {"modbus.idle_timeout_s", nullptr, nullptr, 0, kMaxSeconds, "a silent Modbus client is closed (0: never)",
     nullptr, FIELD(modbusSettings.idleTimeoutS)},
    {"modbus.displace_idle_s", nullptr, nullptr, 0, kMaxSeconds,
     "idle time after which a newcomer beyond max_clients displaces a client", nullptr,
     FIELD(modbusSettings.displaceIdleS)},
    {"modbus.frame_timeout_ms", nullptr, nullptr, 1, kMaxTimeoutMs, "longest a Modbus frame takes to arrive",
     nullptr, FIELD(modbusSettings.frameTimeoutMs)},
    {"mqtt.port", nullptr, nullptr, 1, kMaxPort, "the broker's port (also --mqtt HOST:PORT)", nullptr,
     FIELD(mqttSettings.port)},
    {"mqtt.keepalive_s", nullptr, nullptr, kMinKeepaliveS, kMaxKeepaliveS, "MQTT keepalive", nullptr,
     FIELD(mqttSettings.keepaliveS)},
    {"mqtt.republish_s", nullptr, nullptr, 0, kMaxSeconds,
     "every value published again this often (0: on change)", nullptr, FIELD(mqttSettings.republishS)},
    {"mqtt.max_payload", nullptr, nullptr, kMinPayload, kMaxPayload,
     "a larger /set payload is refused unread", nullptr, FIELD(mqttSettings.maxPayload)},
    {"mqtt.backlog", nullptr, nullptr, 0, kMaxBacklog,
     "value changes kept while the broker is away, sent in order when it is back (0: none)", nullptr,
     FIELD(mqttSettings.backlogMessages)},
    {"mqtt.spill", nullptr, nullptr, 0, kMaxSpill,
     "more of them in the history file when the backlog in memory is full (0: none; needs a history)",
     nullptr, FIELD(mqttSettings.spillMessages)},
    {"history.retention_days", "retention-days", "N", 1, kMaxRetentionDays, "history kept this long", nullptr,
     FIELD(historySettings.retentionDays)},
    {"status_s", "status", "S", 0, kMaxSeconds, "a status report every S seconds, 0 only at the end", nullptr,
     FIELD(statusS)},
};

#undef FIELD

// Options the link options (as fbpoll's) parse and explain.
bool LinkOption(const NumberSetting &s) {
    return s.option &&
           (!strcmp(s.option, "baud") || !strcmp(s.option, "data-bits") || !strcmp(s.option, "stop-bits"));
}

} // namespace

const std::vector<NumberSetting> &NumberSettings() {
    return kSettings;
}

const NumberSetting &SettingOf(const char *key) {
    for (const NumberSetting &s : kSettings)
        if (!strcmp(s.key, key)) return s;
    fprintf(stderr, "fbgate: no setting %s\n", key);
    abort();
}

QString DefaultText(const NumberSetting &s) {
    if (s.defaultText) return s.defaultText;
    if (s.get) return QString::number(s.get(GateConfig()));
    return QString::number(PollGroup().intervalMs);
}

QString OptionsHelp() {
    QString out;
    for (const NumberSetting &s : kSettings) {
        if (!s.option || LinkOption(s)) continue;
        // "  --retries N         what it does (0 to 100, default 2)", the
        // range on a line of its own where one line would be too long.
        const QString head = QString("  --%1 %2").arg(s.option, s.value).leftJustified(22);
        const QString range = QString("(%1 to %2, default %3)").arg(s.lo).arg(s.hi).arg(DefaultText(s));
        const QString line = head + s.help + " " + range;
        out += line.size() <= 79 ? line + "\n" : head + s.help + "\n" + QString(22, ' ') + range + "\n";
    }
    return out;
}

QString DocTable() {
    QString out = "| field | option | range | default | meaning |\n|---|---|---|---|---|\n";
    for (const NumberSetting &s : kSettings)
        out += QString("| `%1` | %2 | %3 to %4 | %5 | %6 |\n")
                   .arg(s.key)
                   .arg(s.option ? QString("`--%1 %2`").arg(s.option, s.value) : QString())
                   .arg(s.lo)
                   .arg(s.hi)
                   .arg(DefaultText(s), s.help);
    return out;
}

} // namespace fbgate
