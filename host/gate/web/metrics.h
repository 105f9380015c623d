// The gateway's figures in the Prometheus text format (version 0.0.4), for
// GET /metrics, by Prometheus's conventions (base units, _total counters,
// states as 0/1 gauges): per station the exchanges, retries, abandonments,
// refusals and a latency histogram; Modbus requests and exceptions per
// function; MQTT publishes; history rows; writes by front end and outcome;
// HTTP requests by status; the build and the process.
#ifndef FBGATE_METRICS_H
#define FBGATE_METRICS_H

#include <QByteArray>
#include <cstdint>
#include <utility>
#include <vector>

namespace fbgate {

class Gateway;
class Board;
class ModbusServer;
class MqttBridge;
class History;
class Audit;

// The web side's own figures.
struct WebFigures {
    std::vector<std::pair<int, uint64_t>> requestsByCode; // HTTP status, requests answered with it
    int eventStreams = 0;                                 // Server-Sent Events clients now
};

// Any of modbus, mqtt, history, audit and web may be null (not running).
QByteArray MetricsText(const Gateway &gateway, const Board &board, const ModbusServer *modbus,
                       const MqttBridge *mqtt, const History *history, const Audit *audit,
                       const WebFigures *web = nullptr);

// The standard process_* metrics of this process, from /proc.
QByteArray ProcessMetricsText();

} // namespace fbgate

#endif
