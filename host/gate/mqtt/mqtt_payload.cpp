#include "host/gate/mqtt/mqtt_payload.h"

#include "host/gate/core/value_json.h"
#include "host/gate/core/write_body.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>
#include <limits>

namespace fbgate {
namespace {

using fbhost::Tag;
using fbhost::TagValue;
using fbhost::ValueKind;

QByteArray PlainValue(const Tag &tag, const TagValue &v) {
    if (v.isText) return v.text.toLatin1();
    return QByteArray::fromStdString(fbhost::NumberText(tag, v.number));
}

} // namespace

QString IsoTime(qint64 msSinceEpoch) {
    return QDateTime::fromMSecsSinceEpoch(msSinceEpoch, Qt::UTC).toString("yyyy-MM-ddTHH:mm:ss.zzzZ");
}

QByteArray PayloadFormatter::Payload(const TagState &t, const QVector<TagValue> &values,
                                     const QString &quality, qint64 nowMs) const {
    const bool json = settings_.format == MqttSettings::Format::Json;
    const auto one = [&](const TagValue &v) { return json ? ValueJson(t.tag, v) : PlainValue(t.tag, v); };
    QByteArray value;
    if (values.size() == 1) {
        value = one(values.first());
    } else {
        value = "[";
        for (int i = 0; i < values.size(); ++i) {
            if (i) value += ',';
            // In a plain array a string is still a JSON string.
            value += values[i].isText && !json ? JsonString(values[i].text) : one(values[i]);
        }
        value += "]";
    }
    if (!json) return value;
    QByteArray out = "{\"value\":" + value + ",\"ts\":\"" + IsoTime(nowMs).toLatin1() + "\",\"quality\":\"" +
                     quality.toLatin1() + "\"";
    if (!t.tag.type.unit.isEmpty()) out += ",\"unit\":" + JsonString(t.tag.type.unit);
    return out + "}";
}

QVector<MqttMessage> PayloadFormatter::Messages(const TagState &t, qint64 nowMs, bool all) {
    const bool json = settings_.format == MqttSettings::Format::Json;
    QVector<MqttMessage> out;
    // Plain payloads carry no quality: they say only what was read.
    // A tag the PLC never answered for has no values to send.
    if (!t.Answered() || (!json && t.quality != Quality::Good)) return out;
    const QString quality = json ? QualityText(t.quality) : QString();
    const QVector<TagValue> values = fbhost::DecodeValues(t.tag, t.values);
    const QString head = QString("%1/%2/").arg(settings_.prefix).arg(t.station);
    // One topic for the tag, or one per value.
    QVector<QPair<QString, QVector<TagValue>>> topics;
    if (settings_.perElement && values.size() > 1) {
        for (int i = 0; i < values.size(); ++i)
            topics.append({head + fbhost::ValueName(t.tag, i), {values[i]}});
    } else {
        topics.append({head + fbhost::ValueName(t.tag, 0), values});
    }
    std::lock_guard<std::mutex> lock(lock_);
    for (const auto &topic : topics) {
        auto it = last_.find(topic.first);
        if (all && it != last_.end()) {
            out.append({topic.first, it->payload});
            continue;
        }
        if (it != last_.end() && it->quality == quality && it->values.size() == topic.second.size()) {
            bool moved = false;
            for (int i = 0; i < topic.second.size() && !moved; ++i)
                moved = fbhost::BeyondDeadband(t.tag, it->values[i], topic.second[i]);
            if (!moved) continue;
        }
        Last l{topic.second, quality, Payload(t, topic.second, quality, nowMs)};
        out.append({topic.first, l.payload});
        last_.insert(topic.first, l);
    }
    return out;
}

QStringList PayloadFormatter::Topics(const TagState &t) const {
    const QString head = QString("%1/%2/").arg(settings_.prefix).arg(t.station);
    const int values = fbhost::ValueCount(t.tag);
    QStringList out;
    if (settings_.perElement && values > 1) {
        for (int i = 0; i < values; ++i)
            out.append(head + fbhost::ValueName(t.tag, i));
    } else {
        out.append(head + fbhost::ValueName(t.tag, 0));
    }
    return out;
}

QStringList PayloadFormatter::Forget(const QStringList &topics) {
    std::lock_guard<std::mutex> lock(lock_);
    QStringList sent;
    for (const QString &t : topics)
        if (last_.remove(t)) sent.append(t);
    return sent;
}

bool ParseSetPayload(const QByteArray &payload, MqttSettings::Format format, const Tag &tag,
                     QVector<TagValue> *values, QString *error, int first) {
    if (format == MqttSettings::Format::Json) return ReadJsonPayload(payload, tag, first, values, error);
    return ReadPlainValues(payload, tag, first, values, error);
}

} // namespace fbgate
