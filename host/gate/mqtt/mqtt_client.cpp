#include "host/gate/mqtt/mqtt_client.h"

#include <QHostInfo>
#include <mosquitto.h>
#include <mutex>

namespace fbgate {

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
    const QByteArray id =
        (settings.clientId.isEmpty() ? DefaultClientId(settings) : settings.clientId).toUtf8();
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

} // namespace fbgate
