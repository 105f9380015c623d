#include "host/gate/mqtt/mqtt_client.h"

#include "host/core/thread_name.h"

#include <QHostInfo>
#include <algorithm>
#include <mosquitto.h>
#include <mutex>

namespace fbgate {
namespace {

constexpr int kLoopWaitMs = 1000;       // a wait for the socket; publishes wake it at once
constexpr int64_t kFirstRetryMs = 1000; // after a connection is lost or refused
constexpr int64_t kRetryMs = 2000;      // after each further failure: a broker back is found within 2 s
constexpr int64_t kDisconnectMs = 1000; // for the DISCONNECT to go out on Stop()

} // namespace

bool SetUpClient(mosquitto *m, const MqttSettings &settings, QString *error) {
    // Small messages go out at once: with Nagle's algorithm a /set result
    // waited for the broker's delayed acknowledgement, some 40 ms.
    mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
    const bool tls = !settings.caFile.isEmpty();
    if (tls) {
        const QByteArray ca = settings.caFile.toLocal8Bit(), cert = settings.certFile.toLocal8Bit(),
                         key = settings.keyFile.toLocal8Bit();
        const int rc =
            mosquitto_tls_set(m, ca.constData(), nullptr, cert.isEmpty() ? nullptr : cert.constData(),
                              key.isEmpty() ? nullptr : key.constData(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            *error = QString("mqtt: TLS settings refused: %1").arg(mosquitto_strerror(rc));
            return false;
        }
    }
    if (!settings.user.isEmpty() && !tls && !settings.allowPlainPassword) {
        *error = "mqtt: a user and password go to the broker only over TLS (set mqtt.ca_file, or "
                 "mqtt.allow_plain_password)";
        return false;
    }
    if (!settings.user.isEmpty()) {
        const QByteArray user = settings.user.toUtf8(), password = settings.password.toUtf8();
        mosquitto_username_pw_set(m, user.constData(),
                                  settings.password.isEmpty() ? nullptr : password.constData());
    }
    return true;
}

QString DefaultClientId(const MqttSettings &settings) {
    QString id = QString("fbgate-%1-%2")
                     .arg(QHostInfo::localHostName(), settings.format == MqttSettings::Format::Sparkplug
                                                          ? settings.groupId + "-" + settings.edgeNodeId
                                                          : settings.prefix);
    // A client id of letters, digits and - . _ only.
    for (QChar &c : id)
        if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != '-' && c != '.' && c != '_') c = '-';
    return id;
}

QString ClientIdOf(const MqttSettings &settings) {
    return settings.clientId.isEmpty() ? DefaultClientId(settings) : settings.clientId;
}

void ReasonLog::Heard(int level, const char *text) {
    if (!(level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) || !text) return;
    Say(QString("mqtt: %1").arg(QString::fromUtf8(text)));
}

void ReasonLog::Say(const QString &reason, const QString &key) {
    const QString &k = key.isEmpty() ? reason : key;
    if (said_.contains(k)) return;
    said_.insert(k);
    if (notice_) notice_(reason);
}

mosquitto *NewClient(void *owner, const MqttSettings &settings, const ClientCallbacks &callbacks,
                     QString *error) {
    static std::once_flag libraryInit;
    std::call_once(libraryInit, [] { mosquitto_lib_init(); });
    const QByteArray id = ClientIdOf(settings).toUtf8();
    mosquitto *m = mosquitto_new(id.constData(), true, owner);
    if (!m) {
        *error = "cannot create the MQTT client";
        return nullptr;
    }
    mosquitto_connect_callback_set(m, callbacks.connect);
    mosquitto_disconnect_callback_set(m, callbacks.disconnect);
    mosquitto_message_callback_set(m, callbacks.message);
    mosquitto_publish_callback_set(m, callbacks.publish);
    if (callbacks.log) mosquitto_log_callback_set(m, callbacks.log);
    if (!SetUpClient(m, settings, error)) {
        mosquitto_destroy(m);
        return nullptr;
    }
    return m;
}

bool ClientLoop::Start(mosquitto *m, const char *threadName, std::function<void(int rc)> failed) {
    Stop();
    m_ = m;
    name_ = threadName;
    failed_ = std::move(failed);
    retryDelayMs_ = kFirstRetryMs;
    {
        std::lock_guard<std::mutex> lock(lock_);
        stopping_ = false;
    }
    // Publishes from other threads only queue and wake this one, which
    // alone reads and writes the socket.
    mosquitto_threaded_set(m_, true);
    try {
        thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error &) {
        return false;
    }
    return true;
}

void ClientLoop::Stop() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(lock_);
        stopping_ = true;
        stopBy_ = clock_.SteadyMs() + kDisconnectMs;
    }
    wake_.notify_all();
    mosquitto_disconnect(m_);
    thread_.join();
}

void ClientLoop::Connected() {
    retryDelayMs_ = kFirstRetryMs;
}

void ClientLoop::Run() {
    fbhost::NameThisThread(name_.c_str());
    for (;;) {
        bool stopping;
        {
            std::lock_guard<std::mutex> lock(lock_);
            stopping = stopping_;
            // Stopping: once the DISCONNECT has gone (the library closes
            // the socket after it) or its time is up.
            if (stopping && (mosquitto_socket(m_) < 0 || clock_.SteadyMs() >= stopBy_)) return;
        }
        const int rc = mosquitto_loop(m_, stopping ? 100 : kLoopWaitMs, 1);
        if (rc == MOSQ_ERR_SUCCESS) continue;
        // Lost, refused or never made: the callbacks have said why. Any
        // failure is tried again, the fatal ones for libmosquitto too.
        std::unique_lock<std::mutex> lock(lock_);
        if (stopping_) return;
        const int64_t until = clock_.SteadyMs() + retryDelayMs_;
        retryDelayMs_ = kRetryMs;
        clock_.WaitUntil(wake_, lock, until, [&] { return stopping_; });
        if (stopping_) return;
        lock.unlock();
        const int again = mosquitto_reconnect_async(m_);
        if (again != MOSQ_ERR_SUCCESS && failed_) failed_(again);
    }
}

} // namespace fbgate
