// What every MQTT client of the gateway sets up the same way: TLS to the
// broker, the user and password (only over TLS unless allowed), and small
// messages sent at once.
#ifndef FBGATE_MQTT_CLIENT_H
#define FBGATE_MQTT_CLIENT_H

#include "host/gate/mqtt/mqtt_bridge.h"

#include "host/gate/core/clock.h"

#include <QSet>
#include <QString>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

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

// A client's network loop on a thread of fbgate's own, named. libmosquitto's
// own loop (mosquitto_loop_forever, which mosquitto_loop_start runs) gives up
// for good on some failures: a TLS handshake or protocol error, a host name
// that does not resolve. A gateway must keep trying: this loop connects
// again after any failure, 1 s after the first and then every 2 s, until
// Stop(). The owner's callbacks run on it and say what failed.
class ClientLoop {
public:
    // The system clock by default: the library's own timeouts (keepalive,
    // connect) are in real time.
    explicit ClientLoop(const Clock &clock = SystemClock()) : clock_(clock) {}
    ~ClientLoop() { Stop(); }
    ClientLoop(const ClientLoop &) = delete;
    ClientLoop &operator=(const ClientLoop &) = delete;

    // For a client whose connect has been asked for (mosquitto_connect_async,
    // whatever it returned). An attempt the library refuses at once (a name
    // that does not resolve, a socket error) is told to `failed`, with the
    // library's code, on the loop's thread. False when the thread cannot be
    // started.
    bool Start(mosquitto *m, const char *threadName, std::function<void(int rc)> failed);
    // Disconnects (a DISCONNECT when connected, sent within 1 s) and ends
    // the thread. The client may be started again afterwards.
    void Stop();
    // The owner's connect callback: the next failure is retried after 1 s.
    void Connected();

private:
    void Run();

    const Clock &clock_;
    mosquitto *m_ = nullptr;
    std::string name_;
    std::function<void(int)> failed_;
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    int64_t stopBy_ = 0;       // the steady time the DISCONNECT has until
    int64_t retryDelayMs_ = 0; // the thread's: the wait before the next attempt
};

} // namespace fbgate

#endif
