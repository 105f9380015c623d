// The one reader of what a front end is asked to write: the HTTP API's (and
// the page's) JSON body and MQTT's /set payloads, plain and JSON. A body is
// taken whole or refused whole, before anything is written, with the field
// at fault named ("offset: ...", "values[2]: ...").
//   {"value": X}               one value
//   {"values": [X, ...]}       values from the first on
//   "offset": N                where they start, counted in values from the
//                              first the front end names (HTTP only)
// Each value in the tag's type: a number for a numeric tag (whole for an
// unscaled integer, inside the raw type's range; an f32 also null, "NaN",
// "Infinity", "-Infinity"), true/false (or 0/1) only for a bit or a point,
// a text only for a string tag.
#ifndef FBGATE_WRITE_BODY_H
#define FBGATE_WRITE_BODY_H

#include "host/core/tag_types.h"
#include "host/core/tags.h"

#include <QByteArray>
#include <QJsonValue>
#include <QString>
#include <QVector>

namespace fbgate {

struct WriteBody {
    int offset = 0; // values past `first` where the write starts
    QVector<fbhost::TagValue> values;
};

// A JSON object body for `tag`, whose values from `first` on may be
// written. Without allowOffset an "offset" is refused (MQTT: the topic
// names the first element).
bool ReadWriteBody(const QByteArray &body, const fbhost::Tag &tag, int first, bool allowOffset,
                   WriteBody *out, QString *error);

// A JSON value (one value or an array of them) for the tag, as MQTT's json
// format takes it bare or inside {"value": ...}; `field` names it in errors.
bool ReadJsonValues(const QJsonValue &given, const QString &field, const fbhost::Tag &tag, int first,
                    QVector<fbhost::TagValue> *values, QString *error);

// A json-format /set payload: a value, an array of them, or {"value": ...}
// (the form fbgate publishes; its "ts", "quality" and "unit" are let be).
bool ReadJsonPayload(const QByteArray &payload, const fbhost::Tag &tag, int first,
                     QVector<fbhost::TagValue> *values, QString *error);

// A plain /set payload: a number (decimal; an f32 also NaN and the
// infinities), true/false for a bit, a JSON array of values, or the text
// itself for a string tag. An untyped u16 takes -32768 to -1 as its 16-bit
// two's complement, as plain payloads always have.
bool ReadPlainValues(const QByteArray &payload, const fbhost::Tag &tag, int first,
                     QVector<fbhost::TagValue> *values, QString *error);

} // namespace fbgate

#endif
