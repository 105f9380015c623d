// A typed tag value as JSON, the one form the web side, the API and MQTT's
// json payloads share.
#ifndef FBGATE_VALUE_JSON_H
#define FBGATE_VALUE_JSON_H

#include "host/core/tag_types.h"
#include "host/core/tags.h"

#include <QByteArray>
#include <QJsonValue>
#include <QString>
#include <QVector>

namespace fbgate {

// Whether the tag's values are booleans (a bit of a register, a point).
bool IsBoolean(const fbhost::Tag &tag);
// A string as a JSON string, quotes and escapes included.
QByteArray JsonString(const QString &s);
// One value as JSON: a number, true/false for a bit or point, a string;
// null for NaN and the infinities, which JSON has no number for.
QByteArray ValueJson(const fbhost::Tag &tag, const fbhost::TagValue &value);

// The typed values a JSON value gives for the tag: one value, or an array
// of them (not empty); numbers, true/false, a text for a string tag,
// null or "NaN"/"Infinity" for a float. Integer types unscaled take whole
// numbers only. False with the reason in *error.
bool ValuesFromJson(const QJsonValue &json, const fbhost::Tag &tag, QVector<fbhost::TagValue> *values,
                    QString *error);
// A float as text: a decimal number, NaN, Infinity or -Infinity.
bool NumberFromText(const QString &text, double *out);
// Whether the tag's values are whole numbers written as such (integer
// types unscaled).
bool WholeOnly(const fbhost::Tag &tag);
// The reason a whole-number tag gives for anything else.
extern const char kNotDecimal[];

} // namespace fbgate

#endif
