// What every MQTT client of the gateway sets up the same way: TLS to the
// broker, the user and password (only over TLS unless allowed), and small
// messages sent at once.
#ifndef FBGATE_MQTT_CLIENT_H
#define FBGATE_MQTT_CLIENT_H

#include "host/gate/mqtt/mqtt_bridge.h"

#include <QString>

struct mosquitto;
struct mosquitto_message;

namespace fbgate {

// False, with *error saying why, when the settings cannot be used.
bool SetUpClient(mosquitto *m, const MqttSettings &settings, QString *error);

// What a client hears from libmosquitto; `self` is the owner given below.
struct ClientCallbacks {
    void (*connect)(mosquitto *, void *self, int rc);
    void (*disconnect)(mosquitto *, void *self, int rc);
    void (*message)(mosquitto *, void *self, const mosquitto_message *msg);
    void (*publish)(mosquitto *, void *self, int mid);
};

// A client with a clean session for `owner`, its callbacks set and set up
// as above (the library initialised once per process). Null, with *error
// saying why, when it cannot be made.
mosquitto *NewClient(void *owner, const MqttSettings &settings, const ClientCallbacks &callbacks,
                     QString *error);

} // namespace fbgate

#endif
