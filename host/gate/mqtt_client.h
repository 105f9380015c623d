// What every MQTT client of the gateway sets up the same way: TLS to the
// broker, the user and password (only over TLS unless allowed), and small
// messages sent at once.
#ifndef FBGATE_MQTT_CLIENT_H
#define FBGATE_MQTT_CLIENT_H

#include "host/gate/mqtt_bridge.h"

#include <QString>

struct mosquitto;

namespace fbgate {

// False, with *error saying why, when the settings cannot be used.
bool SetUpClient(mosquitto *m, const MqttSettings &settings, QString *error);

} // namespace fbgate

#endif
