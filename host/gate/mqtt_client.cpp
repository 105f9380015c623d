/*
 * Applies the gateway's MQTT settings to a mosquitto handle in one pass, to be run before
 * connecting; TLS comes first, so that credentials are set only once the check on plain-text
 * passwords has passed.
 */
#include "host/gate/mqtt_client.h"

#include <mosquitto.h>

namespace fbgate {

bool SetUpClient(mosquitto *m, const MqttSettings &settings, QString *error) {
    // Small messages go out at once: with Nagle's algorithm a /set result
    // waited for the broker's delayed acknowledgement, some 40 ms.
    mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
    // The CA file alone switches TLS on: certFile and keyFile without it are ignored.
    const bool tls = !settings.caFile.isEmpty();
    if (tls) {
        const QByteArray ca = settings.caFile.toLocal8Bit(), cert = settings.certFile.toLocal8Bit(),
                         key = settings.keyFile.toLocal8Bit();
        // An empty certificate or key path becomes null, meaning no client certificate;
        // libmosquitto refuses one without the other, which ends in the error below.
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
        // MQTT user names are UTF-8, unlike the file paths above, which use the local encoding. An
        // empty password is passed as null, so none is sent; without a user, a configured password
        // is ignored.
        const QByteArray user = settings.user.toUtf8(), password = settings.password.toUtf8();
        mosquitto_username_pw_set(m, user.constData(),
                                  settings.password.isEmpty() ? nullptr : password.constData());
    }
    return true;
}

} // namespace fbgate
