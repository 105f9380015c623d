#include "host/gate/mqtt/mqtt_payload.h"

#include "host/gate/core/value_json.h"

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

// A decimal integer with an optional sign, nothing else: no hex, no
// fraction, no exponent.
bool DecimalInteger(const QString &text, double *out) {
    const QString t = text.trimmed();
    const int i = t.startsWith('-') || t.startsWith('+') ? 1 : 0;
    if (i >= t.size() || t.size() - i > 12) return false;
    for (int k = i; k < t.size(); ++k)
        if (t[k] < '0' || t[k] > '9') return false;
    bool ok = false;
    *out = static_cast<double>(t.toLongLong(&ok, 10));
    return ok;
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
    // Plain payloads carry no quality: they say only what was read. A tag
    // the PLC never answered for has no values to send.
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

bool ParseSetPayload(const QByteArray &payload, MqttSettings::Format format, const Tag &tag,
                     QVector<TagValue> *values, QString *error) {
    values->clear();
    const QByteArray body = payload.trimmed();
    const bool json = format == MqttSettings::Format::Json;
    if (!json && tag.type.kind == ValueKind::Str && !body.startsWith('[')) {
        TagValue v;
        v.isText = true;
        v.text = QString::fromUtf8(payload);
        values->append(v);
        return true;
    }
    if (json || body.startsWith('[')) {
        // A JSON value; in the json format also {"value": ...}.
        QJsonParseError e;
        const QJsonDocument d = QJsonDocument::fromJson("[" + body + "]", &e);
        if (e.error != QJsonParseError::NoError || d.array().size() != 1) {
            *error = json ? "payload is not JSON ({\"value\": ...} or a value)" : kNotDecimal;
            return false;
        }
        QJsonValue j = d.array().at(0);
        if (json && j.isObject()) {
            if (!j.toObject().contains("value")) {
                *error = "payload has no \"value\"";
                return false;
            }
            j = j.toObject().value("value");
        }
        return ValuesFromJson(j, tag, values, error);
    }
    TagValue v;
    const QString text = QString::fromUtf8(body);
    // Whole numbers for integer types; NaN and the infinities for floats.
    bool number = false;
    if (WholeOnly(tag)) {
        number = DecimalInteger(text, &v.number);
    } else if (tag.type.kind == ValueKind::F32) {
        number = NumberFromText(text, &v.number);
    } else {
        v.number = text.trimmed().toDouble(&number);
        number = number && std::isfinite(v.number);
    }
    if (IsBoolean(tag) && (text == "true" || text == "false")) {
        v.number = text == "true" ? 1 : 0;
    } else if (!number) {
        *error = WholeOnly(tag) ? QString(kNotDecimal) : QString("\"%1\" is not a number").arg(text.left(40));
        return false;
    }
    values->append(v);
    return true;
}

} // namespace fbgate
