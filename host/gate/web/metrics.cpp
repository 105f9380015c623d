#include "host/gate/web/metrics.h"

#include "host/gate/history/history.h"
#include "host/gate/modbus/modbus_server.h"
#include "host/gate/mqtt/mqtt_bridge.h"
#include "host/gate/web/board.h"

#include <string>

namespace fbgate {
namespace {

class Writer {
public:
    void Head(const char *name, const char *type, const char *help) {
        out_ += "# HELP ";
        out_ += name;
        out_ += ' ';
        out_ += help;
        out_ += "\n# TYPE ";
        out_ += name;
        out_ += ' ';
        out_ += type;
        out_ += '\n';
    }
    // labels: already formatted, e.g. station="1" (values are numbers only)
    void Line(const char *name, const std::string &labels, double value) {
        out_ += name;
        if (!labels.empty()) out_ += '{' + labels + '}';
        out_ += ' ';
        char b[40];
        if (value == static_cast<double>(static_cast<uint64_t>(value)) && value < 1e18)
            snprintf(b, sizeof b, "%llu", static_cast<unsigned long long>(value));
        else
            snprintf(b, sizeof b, "%.9g", value);
        out_ += b;
        out_ += '\n';
    }
    void Metric(const char *name, const char *type, const char *help, double value) {
        Head(name, type, help);
        Line(name, std::string(), value);
    }
    QByteArray Text() const { return QByteArray::fromStdString(out_); }

private:
    std::string out_;
};

std::string StationLabel(int station) {
    return "station=\"" + std::to_string(station) + "\"";
}

} // namespace

QByteArray MetricsText(const Gateway &gateway, const Board &board, const ModbusServer *modbus,
                       const MqttBridge *mqtt, const History *history) {
    Writer w;
    const GateStats s = gateway.Stats();
    w.Metric("fbgate_link_exchanges_total", "counter",
             "Requests the driver judged on the link, every station.",
             static_cast<double>(s.exchange.exchanges));
    w.Metric("fbgate_poll_cycles_total", "counter", "Poll cycles of the cyclic list.",
             static_cast<double>(s.cycles));
    w.Metric("fbgate_link_up", "gauge", "1 while the PLC answers the polling.",
             gateway.LinkState() == StationState::Up);

    // The tags by the quality the cache gives them.
    int byQuality[kQualityCount] = {};
    for (const TagState &t : gateway.Tags())
        ++byQuality[static_cast<int>(t.quality)];
    w.Head("fbgate_tags", "gauge", "Tags polled, by the quality of their values.");
    for (int q = 0; q < kQualityCount; ++q)
        w.Line("fbgate_tags", std::string("quality=\"") + QualityOf(static_cast<Quality>(q)).label + "\"",
               byQuality[q]);

    const QVector<StationView> stations = board.Stations();
    struct Counter {
        const char *name, *help;
        uint64_t StationHealth::*field;
    };
    const Counter counters[] = {
        {"fbgate_exchanges_total", "Replies the driver accepted (refusals included), per station.",
         &StationHealth::good},
        {"fbgate_frames_total", "Frames sent (retransmissions included), per station.",
         &StationHealth::frames},
        {"fbgate_retries_total", "Replies refused by the driver, the frame sent again.",
         &StationHealth::retries},
        {"fbgate_abandonments_total", "Requests given up after the retries.", &StationHealth::abandonments},
        {"fbgate_refusals_total", "Requests the PLC answered with an error character.",
         &StationHealth::refusals},
    };
    for (const Counter &c : counters) {
        w.Head(c.name, "counter", c.help);
        for (const StationView &h : stations)
            w.Line(c.name, StationLabel(h.h.station), static_cast<double>(h.h.*c.field));
    }
    w.Head("fbgate_station_up", "gauge",
           "1 while the station answers, 0 while it does not, -1 not heard yet.");
    for (const StationView &h : stations)
        w.Line("fbgate_station_up", StationLabel(h.h.station), StationStateOf(h.h.state).gauge);

    w.Head("fbgate_exchange_latency_seconds", "histogram",
           "Send to the reply's judgement, of requests that ended well.");
    for (const StationView &h : stations) {
        uint64_t cumulative = 0;
        for (size_t b = 0; b < kLatencyBucketsMs.size(); ++b) {
            cumulative += h.buckets[b];
            char le[32];
            snprintf(le, sizeof le, "%g", kLatencyBucketsMs[b] / 1000.0);
            w.Line("fbgate_exchange_latency_seconds_bucket", StationLabel(h.h.station) + ",le=\"" + le + "\"",
                   static_cast<double>(cumulative));
        }
        w.Line("fbgate_exchange_latency_seconds_bucket", StationLabel(h.h.station) + ",le=\"+Inf\"",
               static_cast<double>(h.latencyCount));
        w.Line("fbgate_exchange_latency_seconds_sum", StationLabel(h.h.station), h.latencySumMs / 1000.0);
        w.Line("fbgate_exchange_latency_seconds_count", StationLabel(h.h.station),
               static_cast<double>(h.latencyCount));
    }

    if (modbus) {
        w.Head("fbgate_modbus_requests_total", "counter", "Modbus requests answered, per function code.");
        for (int fc = 1; fc < 128; ++fc)
            if (modbus->FunctionRequests(fc))
                w.Line("fbgate_modbus_requests_total", "function=\"" + std::to_string(fc) + "\"",
                       static_cast<double>(modbus->FunctionRequests(fc)));
        w.Head("fbgate_modbus_exceptions_total", "counter", "Modbus requests answered with an exception.");
        for (int fc = 1; fc < 128; ++fc)
            if (modbus->FunctionRequests(fc))
                w.Line("fbgate_modbus_exceptions_total", "function=\"" + std::to_string(fc) + "\"",
                       static_cast<double>(modbus->FunctionExceptions(fc)));
        int open = 0;
        for (const ModbusClientStats &c : modbus->Clients())
            open += c.open;
        w.Metric("fbgate_modbus_clients", "gauge", "Modbus connections open.", open);
    }
    if (mqtt) {
        w.Metric("fbgate_mqtt_publishes_total", "counter", "MQTT messages the broker took.",
                 static_cast<double>(mqtt->Published()));
        w.Metric("fbgate_mqtt_sets_total", "counter", "MQTT writes handled.",
                 static_cast<double>(mqtt->SetsHandled()));
        w.Metric("fbgate_mqtt_connected", "gauge", "1 while connected to the broker.", mqtt->Connected());
    }
    if (history) {
        w.Metric("fbgate_history_rows_total", "counter", "Rows written into the history.",
                 static_cast<double>(history->RowsWritten()));
        w.Metric("fbgate_history_pending_rows", "gauge", "Changes waiting for the next batch.",
                 static_cast<double>(history->Pending()));
        w.Metric("fbgate_history_failed_rows_total", "counter", "Changes that could not be written.",
                 static_cast<double>(history->Failures()));
        w.Metric("fbgate_history_pruned_rows_total", "counter", "Rows removed past the retention.",
                 static_cast<double>(history->RowsPruned()));
    }
    w.Head("fbgate_http_writes_total", "counter", "Writes through the HTTP API, by result.");
    w.Line("fbgate_http_writes_total", "result=\"ok\"", static_cast<double>(board.WriteCount(true)));
    w.Line("fbgate_http_writes_total", "result=\"failed\"", static_cast<double>(board.WriteCount(false)));
    w.Metric("fbgate_events_total", "counter", "Events made for Server-Sent Events clients.",
             static_cast<double>(board.EventsMade()));
    return w.Text();
}

} // namespace fbgate
