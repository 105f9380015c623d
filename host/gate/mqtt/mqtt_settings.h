// What the MQTT room needs to be told: the broker, the topics and the
// payloads' format.
#ifndef FBGATE_MQTT_SETTINGS_H
#define FBGATE_MQTT_SETTINGS_H

#include <QString>
#include <cstdint>

namespace fbgate {

struct MqttSettings {
    QString host;
    uint16_t port = 1883;
    QString clientId; // empty: DefaultClientId(), unique per gateway
    QString prefix = "fatek";
    QString user;
    QString password; // a secret: never printed
    int keepaliveS = 30;
    int republishS = 0;         // every value again this often; 0 only on change
    int maxPayload = 64 * 1024; // a larger /set is refused unread
    // Value messages kept while the broker is away, published in order
    // when it is back; the oldest go first when more come.
    int backlogMessages = 100000;
    // More of them, when the memory holds backlogMessages, in the history
    // file (when there is one); 0: none.
    int spillMessages = 1000000;
    // TLS to the broker (libmosquitto's): the CA file that signs the
    // broker's certificate, and optionally a client certificate and key.
    QString caFile, certFile, keyFile;
    // User and password go only over TLS unless this is set.
    bool allowPlainPassword = false;
    // What the values look like on the broker: plain numbers, JSON with
    // time and quality, or Sparkplug B (its own topics, the node and
    // device ids below); perElement gives every value of a tag a topic.
    enum class Format { Plain, Json, Sparkplug } format = Format::Plain;
    bool perElement = false;
    QString groupId, edgeNodeId; // Sparkplug
    QString primaryHost;         // Sparkplug: the host application whose STATE births wait for; "" none
    // Sparkplug: UInt32 metrics in long_value, for hosts whose decoder reads
    // them only there; false: int_value, as Sparkplug 3.0's table has it.
    bool sparkplugUInt32InLong = false;
};

// What is wrong with a topic prefix (empty, holding a wildcard, ending in
// a separator that would make an empty level), or "" when nothing is: the
// file and the command line check it here.
QString PrefixProblem(const QString &prefix);

} // namespace fbgate

#endif
