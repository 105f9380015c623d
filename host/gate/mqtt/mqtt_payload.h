// What fbgate publishes for a tag in the plain and JSON formats, on a
// topic per tag or per value, and what a /set payload holds, both in the
// tag's type (host/core/tag_types.h).
//   plain  21.5   [1,2,3]   ABC (a string tag)
//   json   {"value": 21.5, "ts": "2026-12-30T12:00:00.000Z", "quality": "good"}
#ifndef FBGATE_MQTT_PAYLOAD_H
#define FBGATE_MQTT_PAYLOAD_H

#include "host/gate/core/gateway.h"
#include "host/gate/mqtt/mqtt_bridge.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QVector>
#include <mutex>

namespace fbgate {

// Milliseconds since the epoch as 2026-12-30T12:00:00.000Z.
QString IsoTime(qint64 msSinceEpoch);

struct MqttMessage {
    QString topic;
    QByteArray payload;
};

// The messages of the plain and JSON formats, remembering what each topic
// last carried: a value that stayed within its deadband, or a message that
// would repeat the last one, is not sent again.
class PayloadFormatter {
public:
    explicit PayloadFormatter(const MqttSettings &settings) : settings_(settings) {}
    // The messages a tag's news calls for (nothing for a plain tag that is
    // not readable). With `all`, every topic of the tag with its last
    // message (after a connect, and every republish_s).
    QVector<MqttMessage> Messages(const TagState &tag, qint64 nowMs, bool all);
    // The topics a tag's values go to, published or not.
    QStringList Topics(const TagState &tag) const;
    // Of these topics, those a message went to; they are forgotten, so
    // that a later tag on one of them publishes afresh.
    QStringList Forget(const QStringList &topics);

private:
    struct Last {
        QVector<fbhost::TagValue> values;
        QString quality;
        QByteArray payload;
    };
    QByteArray Payload(const TagState &tag, const QVector<fbhost::TagValue> &values, const QString &quality,
                       qint64 nowMs) const;
    MqttSettings settings_;
    std::mutex lock_;
    QHash<QString, Last> last_; // by topic
};

// The values of a /set payload for the tag's values from `first` on, in
// the format's form (host/gate/core/write_body.h reads both): plain a
// decimal number (an f32 also NaN, Infinity), a JSON array of them, or the
// text itself for a string tag; json a JSON value or {"value": ...}.
bool ParseSetPayload(const QByteArray &payload, MqttSettings::Format format, const fbhost::Tag &tag,
                     QVector<fbhost::TagValue> *values, QString *error, int first = 0);

} // namespace fbgate

#endif
