/*
 * Turns a request's body or payload into a list of typed values, or into one error text that names
 * the field at fault. The three readers of raw bytes each check their own outer form, then nearly
 * all of them end in ReadJsonValues, which checks the count with Inside and each value with
 * OneValue. OneValue settles the JSON type and leaves the range to Fits, a trial encoding. Nothing
 * here writes to a tag, and no state is kept between calls.
 */
#include "host/gate/core/write_body.h"

#include "host/gate/core/value_json.h"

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

// "a u16", "a bit", ... for messages.
QString KindText(const Tag &tag) {
    switch (tag.type.kind) {
    case ValueKind::Bit:
        return "a bit";
    case ValueKind::Bool:
        return "a point";
    case ValueKind::Str:
        return "a string tag";
    default:
        break;
    }
    // The article follows the spoken letter: "an s16" and "an f32", but "a u16".
    const QString name = fbhost::TypeOf(tag.type.kind).name;
    return (name.startsWith('s') || name.startsWith('f') ? "an " : "a ") + name;
}

// A JSON value as a short text for messages.
QString Shown(const QJsonValue &j) {
    // The one-element array lets a bare value be printed; its brackets are cut off. Text over 40
    // characters keeps 37 and gets three dots, so a message never carries a whole body.
    const QByteArray a = QJsonDocument(QJsonArray{j}).toJson(QJsonDocument::Compact);
    const QString s = QString::fromUtf8(a.mid(1, a.size() - 2));
    return s.size() > 40 ? s.left(37) + "..." : s;
}

// NaN and the infinities as an f32 takes them in text.
bool SpecialFloat(const QString &text, double *out) {
    // Only these spellings count, after trimming; "NAN" or "+inf" gives false and leaves *out
    // unchanged.
    const QString s = text.trimmed();
    if (s == "NaN" || s == "nan") {
        *out = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    if (s == "Infinity" || s == "inf" || s == "-Infinity" || s == "-inf") {
        *out = (s.startsWith('-') ? -1 : 1) * std::numeric_limits<double>::infinity();
        return true;
    }
    return false;
}

// The value the raw type can hold, or an error: EncodeValue on scratch
// elements, so that a body is refused before any of it is written.
bool Fits(const Tag &tag, const TagValue &v, QString *error) {
    // At least one element is allocated, so that the encoder has room to write even if a value is
    // reported as taking none.
    QVector<uint32_t> scratch(std::max(1, fbhost::ElementsPerValue(tag)), 0);
    return fbhost::EncodeValue(tag, v, scratch.data(), error);
}

// Picks the rule by the tag's kind, then tries the encoding. The order of the branches matters:
// booleans are dealt with before plain numbers, so that 2 is refused for a bit. The branch with
// the empty body is complete, since SpecialFloat has already stored the number in its condition.
bool OneValue(const QJsonValue &j, const QString &field, const Tag &tag, TagValue *v, QString *error) {
    const auto fail = [&](const QString &why) {
        *error = field + ": " + why;
        return false;
    };
    const ValueKind kind = tag.type.kind;
    if (kind == ValueKind::Str) {
        if (!j.isString()) return fail(QString("a string tag takes a text, not %1").arg(Shown(j)));
        v->isText = true;
        v->text = j.toString();
    } else if (IsBoolean(tag)) {
        if (j.isBool()) {
            v->number = j.toBool() ? 1 : 0;
        } else if (j.isDouble() && (j.toDouble() == 0 || j.toDouble() == 1)) {
            v->number = j.toDouble();
        } else {
            return fail(QString("%1 takes true, false, 0 or 1, not %2").arg(KindText(tag), Shown(j)));
        }
    } else if (j.isDouble()) {
        v->number = j.toDouble();
    } else if (kind == ValueKind::F32 && j.isNull()) {
        // ValueJson writes null for NaN and for the infinities alike, so a published null comes
        // back as NaN.
        v->number = std::numeric_limits<double>::quiet_NaN();
    } else if (kind == ValueKind::F32 && j.isString() && SpecialFloat(j.toString(), &v->number)) {
    } else if (j.isBool()) {
        return fail(QString("true and false are for bits and points; %1 takes a number").arg(KindText(tag)));
    } else {
        return fail(QString("%1 takes a number, not %2").arg(KindText(tag), Shown(j)));
    }
    QString why;
    // The type is right by now, but the number may still be out of range or the text unfit for the
    // tag; the encoder's reason is passed on behind the field's name.
    if (!Fits(tag, *v, &why)) return fail(why);
    return true;
}

// n values from value `at` must lie inside the tag.
bool Inside(const Tag &tag, int at, int n, const QString &field, QString *error) {
    // Positions count values, not elements, and `at` is expected to be 0 or more. With 4 values in
    // the tag, 2 values from value 3 give 3 + 2 = 5 > 4 and are refused; 1 value gives 4 and fits.
    const int count = fbhost::ValueCount(tag);
    if (n < 1) {
        *error = field + ": no value";
        return false;
    }
    if (at + n > count) {
        *error = QString("%1: %2 value%3 from value %4 go past the tag's %5")
                     .arg(field)
                     .arg(n)
                     .arg(n == 1 ? "" : "s")
                     .arg(at)
                     .arg(count);
        return false;
    }
    return true;
}

} // namespace

// Takes an array or a single value. When an array fails at a later entry, *values still holds the
// entries before it, so a caller must go by the result and not by the list.
bool ReadJsonValues(const QJsonValue &given, const QString &field, const Tag &tag, int first,
                    QVector<TagValue> *values, QString *error) {
    values->clear();
    if (given.isArray()) {
        const QJsonArray list = given.toArray();
        // The count is checked before any entry is read, so an overlong list is refused for its
        // length, and an empty one for having no value.
        if (!Inside(tag, first, list.size(), field, error)) return false;
        for (int i = 0; i < list.size(); ++i) {
            TagValue v;
            if (!OneValue(list.at(i), QString("%1[%2]").arg(field).arg(i), tag, &v, error)) return false;
            values->append(v);
        }
        return true;
    }
    TagValue v;
    if (!Inside(tag, first, 1, field, error) || !OneValue(given, field, tag, &v, error)) return false;
    values->append(v);
    return true;
}

// Checks from the outside in: JSON object, known fields, exactly one of value and values, offset,
// then the values themselves. *out is reset first, so offset is 0 unless the body gives one; the
// values land at first + offset.
bool ReadWriteBody(const QByteArray &body, const Tag &tag, int first, bool allowOffset, WriteBody *out,
                   QString *error) {
    static const char kForm[] = "give {\"value\": 1} or {\"values\": [1, 2]}";
    *out = WriteBody();
    if (body.trimmed().isEmpty()) {
        *error = QString("body: empty; %1").arg(kForm);
        return false;
    }
    QJsonParseError e;
    const QJsonDocument d = QJsonDocument::fromJson(body, &e);
    if (e.error != QJsonParseError::NoError || !d.isObject()) {
        *error = QString("body: not a JSON object; %1").arg(kForm);
        return false;
    }
    const QJsonObject o = d.object();
    // An unknown key is an error and not skipped: a misspelt "ofset" would otherwise write to the
    // first value unnoticed.
    for (auto it = o.begin(); it != o.end(); ++it) {
        const QString &k = it.key();
        if (k != "value" && k != "values" && !(allowOffset && k == "offset")) {
            *error = QString("%1: not a field of a write (%2)")
                         .arg(k.left(40), allowOffset ? "value, values, offset" : "value, values");
            return false;
        }
    }
    if (o.contains("value") && o.contains("values")) {
        *error = "value, values: give one of them, not both";
        return false;
    }
    if (!o.contains("value") && !o.contains("values")) {
        *error = QString("value: missing; %1").arg(kForm);
        return false;
    }
    const int count = fbhost::ValueCount(tag);
    if (o.contains("offset")) {
        const QJsonValue j = o.value("offset");
        const double x = j.toDouble(-1);
        // The offset counts from `first`, so only the rest of the tag is open to it: 10 values
        // with first 4 leave room 6, and offsets 0 to 5 pass. The range test comes before the
        // cast, which keeps the cast to int within bounds; the floor comparison refuses 2.5.
        const int room = count - first;
        if (!j.isDouble() || !(x >= 0) || x >= room || std::floor(x) != x) {
            *error = QString("offset: a whole number from 0 to %1, not %2").arg(room - 1).arg(Shown(j));
            return false;
        }
        out->offset = static_cast<int>(x);
    }
    if (o.contains("values")) {
        // ReadJsonValues would accept a single value here and a list under "value", so both
        // mix-ups must be caught before it is called.
        if (!o.value("values").isArray()) {
            *error = QString("values: an array of values, not %1").arg(Shown(o.value("values")));
            return false;
        }
        return ReadJsonValues(o.value("values"), "values", tag, first + out->offset, &out->values, error);
    }
    if (o.value("value").isArray()) {
        *error = "value: one value; give a list as \"values\"";
        return false;
    }
    return ReadJsonValues(o.value("value"), "value", tag, first + out->offset, &out->values, error);
}

bool ReadJsonPayload(const QByteArray &payload, const Tag &tag, int first, QVector<TagValue> *values,
                     QString *error) {
    values->clear();
    QJsonParseError e;
    // The added brackets let a bare value parse: 5 becomes [5], and a list [1,2] becomes the
    // single entry [[1,2]]. The size test then refuses "1,2", which would parse as two entries.
    const QJsonDocument d = QJsonDocument::fromJson("[" + payload + "]", &e);
    if (payload.trimmed().isEmpty() || e.error != QJsonParseError::NoError || d.array().size() != 1) {
        *error = "payload: not JSON ({\"value\": ...} or a value)";
        return false;
    }
    const QJsonValue j = d.array().at(0);
    if (!j.isObject()) return ReadJsonValues(j, "payload", tag, first, values, error);
    const QJsonObject o = j.toObject();
    // The form fbgate publishes may come back as it is: its other fields
    // say nothing about the write and are let be.
    for (auto it = o.begin(); it != o.end(); ++it) {
        const QString &k = it.key();
        if (k != "value" && k != "ts" && k != "quality" && k != "unit") {
            *error = QString("%1: not a field of a write (value)").arg(k.left(40));
            return false;
        }
    }
    if (!o.contains("value")) {
        *error = "value: missing";
        return false;
    }
    // A list inside "value" is accepted here, unlike in ReadWriteBody.
    return ReadJsonValues(o.value("value"), "value", tag, first, values, error);
}

// Brings each plain form to a JSON value, so that ReadJsonValues applies the same checks to all of
// them. Only the bare text of a string tag goes its own way, with Inside and Fits called directly.
bool ReadPlainValues(const QByteArray &payload, const Tag &tag, int first, QVector<TagValue> *values,
                     QString *error) {
    values->clear();
    const QByteArray body = payload.trimmed();
    const fbhost::TagType &y = tag.type;
    // For a string tag a leading '[' means a JSON list, so a text that itself begins with '[' has
    // to be sent inside one.
    if (y.kind == ValueKind::Str && !body.startsWith('[')) {
        TagValue v;
        v.isText = true;
        // Takes the untrimmed payload, so leading and trailing spaces are part of the text.
        v.text = QString::fromUtf8(payload);
        QString why;
        if (!Inside(tag, first, 1, "payload", error)) return false;
        if (!Fits(tag, v, &why)) {
            *error = "payload: " + why;
            return false;
        }
        values->append(v);
        return true;
    }
    QJsonValue given;
    if (body.startsWith('[')) {
        QJsonParseError e;
        const QJsonDocument d = QJsonDocument::fromJson(body, &e);
        if (e.error != QJsonParseError::NoError || !d.isArray()) {
            *error = "payload: not a JSON array of values";
            return false;
        }
        given = d.array();
    } else if (IsBoolean(tag) && (body == "true" || body == "false")) {
        given = body == "true";
    } else {
        // A decimal number; an f32 also NaN and the infinities. No hex, no
        // words: "0x1F" and "ten" are refused, not read as 0.
        const QString text = QString::fromUtf8(body);
        double x = 0;
        bool ok = false;
        if (y.kind == ValueKind::F32 && SpecialFloat(text, &x)) {
            ok = true;
        } else if (!text.isEmpty() && !text.contains('x') && !text.contains('X') && !text.contains("inf") &&
                   !text.contains("nan") && !text.contains("Inf") && !text.contains("NaN")) {
            x = text.toDouble(&ok);
            ok = ok && std::isfinite(x);
        }
        if (!ok) {
            *error = "payload: not a decimal number or a JSON array of them";
            return false;
        }
        given = x;
    }
    // Plain payloads keep their old form for untyped registers: -32768 to
    // -1 stand for the 16-bit two's complement.
    if (y.kind == ValueKind::U16 && !y.Scaled()) {
        // -1 becomes 65535 and -32768 becomes 32768. -32769 is passed on unchanged for the range
        // check to judge, and so is anything that is not a number.
        const auto wrap = [](const QJsonValue &j) {
            const double x = j.toDouble(0);
            return j.isDouble() && x >= -32768 && x < 0 ? QJsonValue(x + 65536) : j;
        };
        if (given.isArray()) {
            QJsonArray a = given.toArray();
            for (int i = 0; i < a.size(); ++i)
                a[i] = wrap(a.at(i));
            given = a;
        } else {
            given = wrap(given);
        }
    }
    return ReadJsonValues(given, "payload", tag, first, values, error);
}

} // namespace fbgate
