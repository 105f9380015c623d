// What the Modbus room needs to be told: where to listen, which unit is
// which station, and how clients are held.
#ifndef FBGATE_MODBUS_SETTINGS_H
#define FBGATE_MODBUS_SETTINGS_H

#include <QMap>
#include <QString>
#include <cstdint>

namespace fbgate {

struct ModbusSettings {
    QString host = "127.0.0.1";
    uint16_t port = 1502;
    // Unit id -> station. Empty: unit id N is station N, for the stations
    // the gateway serves.
    QMap<int, int> units;
    int maxClients = 32;
    // A client that sends nothing for this long is closed; 0: never.
    int idleTimeoutS = 60;
    // With max_clients connected, a new client displaces the one idle
    // longest if it has been idle at least this long (else it is refused).
    int displaceIdleS = 10;
    // The longest a frame may take to arrive once its first byte came.
    int frameTimeoutMs = 5000;
};

} // namespace fbgate

#endif
