#include "host/gate/core/value_json.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <cmath>
#include <limits>

namespace fbgate {

using fbhost::Tag;
using fbhost::TagValue;
using fbhost::ValueKind;

bool IsBoolean(const fbhost::Tag &tag) {
    return tag.type.kind == fbhost::ValueKind::Bit || tag.type.kind == fbhost::ValueKind::Bool;
}

QByteArray JsonString(const QString &s) {
    const QByteArray array = QJsonDocument(QJsonArray{s}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

bool NumberFromText(const QString &text, double *out) {
    const QString s = text.trimmed();
    if (s == "NaN" || s == "nan") {
        *out = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    if (s == "Infinity" || s == "inf" || s == "-Infinity" || s == "-inf") {
        *out = (s.startsWith('-') ? -1 : 1) * std::numeric_limits<double>::infinity();
        return true;
    }
    bool ok = false;
    *out = s.toDouble(&ok);
    return ok && std::isfinite(*out);
}

// Integer types unscaled take whole numbers only, written as such.
bool WholeOnly(const Tag &tag) {
    return fbhost::TypeOf(tag.type.kind).integer && !tag.type.Scaled();
}

const char kNotDecimal[] = "payload is not a decimal number or a JSON array of them";

namespace {

bool OneFromJson(const QJsonValue &j, const Tag &tag, TagValue *v, QString *error) {
    if (tag.type.kind == ValueKind::Str) {
        if (!j.isString()) {
            *error = "a string tag takes a text";
            return false;
        }
        v->isText = true;
        v->text = j.toString();
        return true;
    }
    if (j.isBool()) {
        v->number = j.toBool() ? 1 : 0;
        return true;
    }
    if (j.isDouble()) {
        v->number = j.toDouble();
        if (!WholeOnly(tag) || std::floor(v->number) == v->number) return true;
    }
    const bool isFloat = tag.type.kind == ValueKind::F32;
    if (isFloat && j.isString() && NumberFromText(j.toString(), &v->number)) return true;
    if (isFloat && j.isNull()) {
        v->number = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    *error = WholeOnly(tag) ? kNotDecimal : "payload is not a number or a JSON array of them";
    return false;
}

} // namespace

bool ValuesFromJson(const QJsonValue &j, const fbhost::Tag &tag, QVector<fbhost::TagValue> *values,
                    QString *error) {
    const QJsonArray list = j.isArray() ? j.toArray() : QJsonArray{j};
    if (list.isEmpty()) {
        *error = "payload holds no value";
        return false;
    }
    for (const QJsonValue &item : list) {
        fbhost::TagValue v;
        if (!OneFromJson(item, tag, &v, error)) return false;
        values->append(v);
    }
    return true;
}

QByteArray ValueJson(const fbhost::Tag &tag, const fbhost::TagValue &v) {
    if (v.isText) return JsonString(v.text);
    if (IsBoolean(tag)) return v.number != 0 ? "true" : "false";
    if (!std::isfinite(v.number)) return "null";
    return QByteArray::fromStdString(fbhost::NumberText(tag, v.number));
}

} // namespace fbgate
