// What every MQTT client of the gateway sets up the same way: TLS to the
// broker, the user and password (only over TLS unless allowed), and small
// messages sent at once.
#ifndef FBGATE_MQTT_CLIENT_H
#define FBGATE_MQTT_CLIENT_H

#include "host/gate/mqtt/mqtt_bridge.h"

#include <QSet>
#include <QString>
#include <functional>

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
    void (*log)(mosquitto *, void *self, int level, const char *text) = nullptr;
};

// A client with a clean session for `owner`, its callbacks set and set up
// as above (the library initialised once per process). Null, with *error
// saying why, when it cannot be made.
mosquitto *NewClient(void *owner, const MqttSettings &settings, const ClientCallbacks &callbacks,
                     QString *error);

// libmosquitto's own reasons (TLS: certificate verify failed, host name
// mismatch, a refused client certificate; sockets), which the connect and
// disconnect callbacks do not carry: each said once until a connection is
// made. Called on the client's thread.
class ReasonLog {
public:
    void SetNotice(std::function<void(const QString &)> notice) { notice_ = std::move(notice); }
    void Heard(int level, const char *text);
    // Any other reason, said the same way; with a key, said once for the
    // key whatever its words (the library words one failure differently
    // from attempt to attempt).
    void Say(const QString &reason, const QString &key = QString());
    void Connected() { said_.clear(); }

private:
    std::function<void(const QString &)> notice_;
    QSet<QString> said_; // since the last connection made
};

} // namespace fbgate

#endif
