// The gateway's figures in the Prometheus text format (version 0.0.4), for
// GET /metrics: per station the exchanges, retries, abandonments, refusals
// and a latency histogram; Modbus requests and exceptions per function;
// MQTT publishes; history rows.
#ifndef FBGATE_METRICS_H
#define FBGATE_METRICS_H

#include <QByteArray>

namespace fbgate {

class Gateway;
class Board;
class ModbusServer;
class MqttBridge;
class History;
class Audit;

// Any of modbus, mqtt, history and audit may be null (not running).
QByteArray MetricsText(const Gateway &gateway, const Board &board, const ModbusServer *modbus,
                       const MqttBridge *mqtt, const History *history, const Audit *audit);

} // namespace fbgate

#endif
