#include "host/tags.h"

#include "protocol/areas.h"

#include <QRegularExpression>
#include <QStringList>
#include <cstring>

namespace fbpoll {
namespace {

const char kExpected[] = "expected AREA NUMBER[:COUNT][@STATION], AREA one of X Y M S T C R D F RT RC DRC "
                         "(e.g. D100, M0:16, DRC200:2, D100@2)";

constexpr int kFirstCounter = fatek::Area(AreaDRC).firstNumber;
constexpr int kLastStation = 254;

bool ParseNumber(const QString &s, int *out) {
    if (s.isEmpty() || s.size() > 9) return false;
    for (const QChar c : s) {
        if (!c.isDigit() || c.unicode() > '9') return false;
    }
    *out = s.toInt();
    return true;
}

QString Canonical(const Tag &t) {
    QString s = QString("%1%2").arg(AreaName(t.area)).arg(t.first);
    if (t.count != 1) s += QString(":%1").arg(t.count);
    if (t.station != 0) s += QString("@%1").arg(t.station);
    return s;
}

} // namespace

const char *AreaName(int areaType) {
    return fatek::IsAreaType(areaType) ? fatek::Area(areaType).name : "?";
}

bool IsPointArea(int areaType) {
    return fatek::IsBitArea(areaType);
}

int LastElement(int areaType) {
    // Points: the four digits every FBs element field has room for.
    // Registers and counters: the unit's range (R0-R9999, DRC200-DRC255).
    if (!fatek::IsAreaType(areaType) || IsPointArea(areaType)) return 9999;
    const fatek::AreaRow &a = fatek::Area(areaType);
    return a.firstNumber + a.unitElements - 1;
}

bool ParseTag(const QString &text, Tag *tag, QString *error) {
    const QString in = text.trimmed().toUpper();
    const auto fail = [&](const QString &why) {
        *error = QString("bad tag \"%1\": %2; %3").arg(text, why, kExpected);
        return false;
    };
    if (in.isEmpty()) return fail("empty");

    Tag t;
    int pos = -1;
    // The longest area name that starts the tag: "DRC200" is not read as
    // "D", nor "RC200" as "R" followed by garbage.
    for (int a = 0; a < AreaTypeCount; ++a) {
        const int length = static_cast<int>(strlen(fatek::Area(a).name));
        if (length > pos && in.startsWith(QLatin1String(fatek::Area(a).name))) {
            t.area = static_cast<FatekAreaType>(a);
            pos = length;
        }
    }
    if (pos < 0) return fail("unknown area");

    // NUMBER, then optional ":COUNT" and "@STATION" in this order.
    static const QRegularExpression rest("^([0-9]+)(?::([0-9]+))?(?:@([0-9]+))?$");
    const QRegularExpressionMatch m = rest.match(in.mid(pos));
    if (!m.hasMatch()) {
        if (pos == in.size() || !in.at(pos).isDigit()) return fail("no element number after the area name");
        return fail("unexpected text after the element number");
    }
    if (!ParseNumber(m.captured(1), &t.first)) return fail("element number out of range");
    if (m.capturedLength(2) > 0) {
        if (!ParseNumber(m.captured(2), &t.count) || t.count < 1) return fail("count must be 1 or more");
    }
    if (m.capturedLength(3) > 0) {
        if (!ParseNumber(m.captured(3), &t.station) || t.station < 1 || t.station > kLastStation)
            return fail(QString("station must be 1 to %1").arg(kLastStation));
    }

    const int lowest = t.area == AreaDRC ? kFirstCounter : 0;
    const int highest = LastElement(t.area);
    if (t.first < lowest || t.first > highest)
        return fail(
            QString("%1 elements are numbered %2 to %3").arg(AreaName(t.area)).arg(lowest).arg(highest));
    if (static_cast<int64_t>(t.first) + t.count - 1 > highest)
        return fail(QString("the last element would be %1%2, past %1%3")
                        .arg(AreaName(t.area))
                        .arg(static_cast<int64_t>(t.first) + t.count - 1)
                        .arg(highest));
    t.text = Canonical(t);
    *tag = t;
    return true;
}

bool ParseWrite(const QString &text, Tag *tag, QVector<int64_t> *values, QString *error) {
    const int eq = text.indexOf('=');
    if (eq < 0) {
        *error =
            QString("bad write \"%1\": expected TAG=VALUE[,VALUE...], e.g. D100=1,2,3 or M5=1").arg(text);
        return false;
    }
    const QString tagText = text.left(eq);
    const QStringList parts = text.mid(eq + 1).split(',');
    Tag t;
    if (!ParseTag(tagText, &t, error)) return false;
    const bool countGiven = tagText.contains(':');

    QVector<int64_t> v;
    for (const QString &raw : parts) {
        const QString p = raw.trimmed();
        bool ok = false;
        int64_t x;
        if (p.startsWith("0x", Qt::CaseInsensitive))
            x = p.mid(2).toLongLong(&ok, 16);
        else
            x = p.toLongLong(&ok, 10);
        if (!ok) {
            *error = QString("bad write \"%1\": \"%2\" is not a number").arg(text, p);
            return false;
        }
        int64_t lo = INT16_MIN, hi = UINT16_MAX;
        if (IsPointArea(t.area)) {
            lo = 0;
            hi = 1;
        } else if (t.area == AreaDRC) {
            lo = INT32_MIN;
            hi = UINT32_MAX;
        }
        if (x < lo || x > hi) {
            *error = QString("bad write \"%1\": %2 does not fit %3 (%4 to %5)")
                         .arg(text, p, AreaName(t.area))
                         .arg(lo)
                         .arg(hi);
            return false;
        }
        v.append(x);
    }
    if (countGiven && t.count != v.size()) {
        *error = QString("bad write \"%1\": the tag names %2 elements but %3 values are given")
                     .arg(text)
                     .arg(t.count)
                     .arg(v.size());
        return false;
    }
    t.count = v.size();
    if (static_cast<int64_t>(t.first) + t.count - 1 > LastElement(t.area)) {
        *error = QString("bad write \"%1\": the values run past %2%3")
                     .arg(text, AreaName(t.area))
                     .arg(LastElement(t.area));
        return false;
    }
    t.text = Canonical(t);
    *tag = t;
    *values = v;
    return true;
}

int DriverUnits(const Tag &tag) {
    return tag.area == AreaDRC ? 2 * tag.count : tag.count;
}

QString ElementName(const Tag &tag, int i) {
    return QString("%1%2").arg(AreaName(tag.area)).arg(tag.first + i);
}

QVector<uint32_t> DecodeValues(const Tag &tag, const QByteArray &bytes) {
    QVector<uint32_t> out;
    out.reserve(tag.count);
    const auto byte = [&](int i) -> uint32_t {
        return i < bytes.size() ? static_cast<uint8_t>(bytes.at(i)) : 0u;
    };
    for (int i = 0; i < tag.count; ++i) {
        if (IsPointArea(tag.area))
            out.append(byte(i) ? 1u : 0u);
        else if (tag.area == AreaDRC)
            out.append(byte(4 * i) | byte(4 * i + 1) << 8 | byte(4 * i + 2) << 16 | byte(4 * i + 3) << 24);
        else
            out.append(byte(2 * i) | byte(2 * i + 1) << 8);
    }
    return out;
}

QByteArray EncodeValues(const Tag &tag, const QVector<int64_t> &values) {
    QByteArray out;
    for (const int64_t x : values) {
        const uint32_t u = static_cast<uint32_t>(x);
        if (IsPointArea(tag.area)) {
            out.append(static_cast<char>(u ? 1 : 0));
            continue;
        }
        const int width = tag.area == AreaDRC ? 4 : 2;
        for (int b = 0; b < width; ++b)
            out.append(static_cast<char>((u >> (8 * b)) & 0xFF));
    }
    return out;
}

QString FormatValue(const Tag &tag, uint32_t value, ValueFormat format) {
    if (IsPointArea(tag.area)) return value ? "1" : "0";
    const bool wide = tag.area == AreaDRC;
    switch (format) {
    case ValueFormat::Hex:
        return QString("0x%1").arg(value, wide ? 8 : 4, 16, QChar('0')).toUpper().replace("0X", "0x");
    case ValueFormat::Signed:
        return wide ? QString::number(static_cast<int32_t>(value))
                    : QString::number(static_cast<int16_t>(value & 0xFFFF));
    case ValueFormat::Decimal:
        break;
    }
    return QString::number(wide ? value : (value & 0xFFFF));
}

} // namespace fbpoll
