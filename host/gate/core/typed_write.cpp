#include "host/gate/core/typed_write.h"

#include <QRegularExpression>

namespace fbgate {
bool FindValue(const QVector<TagState> &tags, int station, const QString &text, ValueRef *ref, QString *name,
               QString *error) {
    static const QRegularExpression bitForm("^(.*)\\.([0-9]{1,2})$");
    QString element = text;
    int bit = -1;
    const QRegularExpressionMatch m = bitForm.match(text);
    if (m.hasMatch()) {
        element = m.captured(1);
        bit = m.captured(2).toInt();
    }
    *name = text.left(32);
    fbhost::Tag e;
    QString why;
    if (element.contains(':') || element.contains('@') || element.contains('/') ||
        !fbhost::ParseTag(element, &e, &why)) {
        *error = "not an element";
        return false;
    }
    *name = fbhost::ElementName(e, 0) + (bit >= 0 ? QString(".%1").arg(bit) : QString());
    if (!WritableArea(e.area)) {
        *error = QString("%1 points cannot be written").arg(fbhost::AreaName(e.area));
        return false;
    }
    for (const TagState &t : tags) {
        if (t.station != station || t.tag.area != e.area) continue;
        if ((t.tag.type.kind == fbhost::ValueKind::Bit) != (bit >= 0)) continue;
        if (bit >= 0 && t.tag.type.bit != bit) continue;
        const int offset = e.first - t.tag.first;
        const int per = fbhost::ElementsPerValue(t.tag);
        if (offset < 0 || offset >= t.tag.count || offset % per != 0) continue;
        ref->tag = t;
        ref->index = offset / per;
        return true;
    }
    *error = "not inside a tag this gateway publishes on that station";
    return false;
}

Outcome WriteValues(Gateway &gateway, const ValueRef &ref, const QVector<fbhost::TagValue> &values,
                    QString *error, bool *badValue) {
    const fbhost::Tag &tag = ref.tag.tag;
    *badValue = true;
    if (!WritableArea(tag.area)) {
        *error = QString("%1 points cannot be written").arg(fbhost::AreaName(tag.area));
        return Outcome::Invalid;
    }
    if (values.isEmpty() || ref.index + values.size() > fbhost::ValueCount(tag)) {
        *error = "not inside a tag this gateway publishes on that station";
        return Outcome::Invalid;
    }
    const int per = fbhost::ElementsPerValue(tag);
    const Span span{ref.tag.station, tag.area, tag.first + ref.index * per,
                    static_cast<int>(values.size()) * per};
    QVector<uint32_t> elements(span.count, 0);
    *badValue = false;
    if (tag.type.kind == fbhost::ValueKind::Bit) {
        // The register's other bits as the PLC has them now.
        QVector<uint32_t> now;
        const Outcome o = gateway.Read(span, &now, error);
        if (o != Outcome::Ok) return o;
        elements = now;
    }
    for (int i = 0; i < values.size(); ++i) {
        QString why;
        if (!fbhost::EncodeValue(tag, values[i], elements.data() + i * per, &why)) {
            *badValue = true;
            *error = QString("value %1 of %2: %3").arg(i + 1).arg(values.size()).arg(why);
            return Outcome::Invalid;
        }
    }
    return gateway.Write(span, elements, error);
}

} // namespace fbgate
