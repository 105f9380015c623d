// A typed tag value as JSON, the one form the web side, the API and MQTT's
// json payloads share.
#ifndef FBGATE_VALUE_JSON_H
#define FBGATE_VALUE_JSON_H

#include "host/core/tag_types.h"
#include "host/core/tags.h"

#include <QByteArray>
#include <QString>

namespace fbgate {

// Whether the tag's values are booleans (a bit of a register, a point).
bool IsBoolean(const fbhost::Tag &tag);
// A string as a JSON string, quotes and escapes included.
QByteArray JsonString(const QString &s);
// One value as JSON: a number, true/false for a bit or point, a string;
// null for NaN and the infinities, which JSON has no number for.
QByteArray ValueJson(const fbhost::Tag &tag, const fbhost::TagValue &value);

} // namespace fbgate

#endif
