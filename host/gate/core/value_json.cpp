/*
 * Chooses a value's JSON form from the text flag first, then the tag's kind, then finiteness, so
 * that only finite numbers reach the host core's number formatting.
 */
#include "host/gate/core/value_json.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <cmath>

namespace fbgate {

bool IsBoolean(const fbhost::Tag &tag) {
    return tag.type.kind == fbhost::ValueKind::Bit || tag.type.kind == fbhost::ValueKind::Bool;
}

QByteArray JsonString(const QString &s) {
    // QJsonDocument holds an array or an object, so the string goes in as ["a"] and the two
    // brackets are cut off again.
    const QByteArray array = QJsonDocument(QJsonArray{s}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

QByteArray ValueJson(const fbhost::Tag &tag, const fbhost::TagValue &v) {
    if (v.isText) return JsonString(v.text);
    if (IsBoolean(tag)) return v.number != 0 ? "true" : "false";
    if (!std::isfinite(v.number)) return "null";
    return QByteArray::fromStdString(fbhost::NumberText(tag, v.number));
}

} // namespace fbgate
