/*
 * Parses the text of raw tags and writes, and converts element values to and from bytes and
 * readable text. ParseTag finds the area, reads number, count and station, and checks them through
 * LastElement and InOneRegion against the area table; ParseWrite builds on it and adds the values.
 * DecodeValues and EncodeValues mirror each other: one byte per point, two per register, four per
 * DRC counter, low byte first. WriteValue does the formatting for AppendValue and FormatValue.
 */
#include "host/core/tags.h"

#include "protocol/areas.h"

#include <QRegularExpression>
#include <QStringList>
#include <algorithm>
#include <charconv>
#include <cstring>

namespace fbhost {
namespace {

const char kExpected[] = "expected AREA NUMBER[:COUNT][@STATION], AREA one of X Y M S T C R D F RT RC DRC "
                         "(e.g. D100, M0:16, DRC200:2, D100@2)";

constexpr int kFirstCounter = fatek::Area(AreaDRC).firstNumber;

// The largest number an element field of `digits` decimal places carries.
constexpr int LargestNumber(int digits) {
    int n = 1;
    while (digits-- > 0)
        n *= 10;
    return n - 1;
}

bool ParseNumber(const QString &s, int *out) {
    // Nine digits at most, so that toInt cannot overflow: 999999999 fits an int, ten digits may
    // not. Leading zeros count as digits.
    if (s.isEmpty() || s.size() > 9) return false;
    for (const QChar c : s) {
        // isDigit also accepts the digits of other scripts; the comparison with '9' keeps just 0
        // to 9.
        if (!c.isDigit() || c.unicode() > '9') return false;
    }
    *out = s.toInt();
    return true;
}

// Leaves out a count of 1 and station 0, so different spellings of one tag get the same text:
// "d0100:1" becomes "D100". The type is not added here; ParseTypedTag puts it in.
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
    // Points: whatever the element field has room for, as an expansion
    // unit's points lie beyond the main unit's. Registers and counters: the
    // last element of the main unit's area (R8071, D4095, F9999, DRC255);
    // R's gap R4168-R4999 is the driver's to leave out.
    if (!fatek::IsAreaType(areaType)) return LargestNumber(fatek::Area(AreaX).digits);
    const fatek::AreaRow &a = fatek::Area(areaType);
    if (IsPointArea(areaType)) return LargestNumber(a.digits);
    return a.firstNumber + a.plcElements - 1;
}

bool InOneRegion(int areaType, int first, int count, QString *why) {
    if (!fatek::IsAreaType(areaType) || IsPointArea(areaType)) return true;
    const fatek::AreaRow &a = fatek::Area(areaType);
    // Positions are relative to the area's first number, and the range and the gap are both
    // half-open. 64 bits keep the sum from overflowing.
    const int64_t index = static_cast<int64_t>(first) - a.firstNumber;
    const int64_t end = index + count;
    // Passes when the area has no gap or the range lies fully on one side of it. With R's gap at
    // R4168-R4999, R4160:8 ends at R4167 and passes, R4160:9 fails, and so does a range that spans
    // the whole gap.
    if (a.gapFirst >= a.gapEnd || end <= a.gapFirst || index >= a.gapEnd) return true;
    if (why) {
        const QString range =
            count == 1
                ? QString("%1%2").arg(a.name).arg(first)
                : QString("%1%2 to %1%3").arg(a.name).arg(first).arg(static_cast<int64_t>(first) + count - 1);
        *why = QString("%1 is not inside one region of %2 (%2%3-%2%4, %2%5-%2%6): the PLC has no %2%7-%2%8")
                   .arg(range, a.name)
                   .arg(a.firstNumber)
                   .arg(a.firstNumber + a.gapFirst - 1)
                   .arg(a.firstNumber + a.gapEnd)
                   .arg(a.firstNumber + a.plcElements - 1)
                   .arg(a.firstNumber + a.gapFirst)
                   .arg(a.firstNumber + a.gapEnd - 1);
    }
    return false;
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
        // pos is both the best length so far and the place where the number starts. Going by
        // length makes the result independent of the order of the table's rows.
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
        // D100/f32 is valid for ParseTypedTag, which strips the type before it calls ParseTag; the
        // longer message explains why it fails here.
        if (in.contains('/') || in.contains('.'))
            return fail("unexpected text after the element number: a type (\"/f32\", \".3\" for a bit) "
                        "is not taken here, only raw elements");
        return fail("unexpected text after the element number");
    }
    if (!ParseNumber(m.captured(1), &t.first)) return fail("element number out of range");
    // A group that did not take part has length 0, so without ":COUNT" or "@STATION" the defaults
    // of Tag stay.
    if (m.capturedLength(2) > 0) {
        if (!ParseNumber(m.captured(2), &t.count) || t.count < 1) return fail("count must be 1 or more");
    }
    if (m.capturedLength(3) > 0) {
        if (!ParseNumber(m.captured(3), &t.station) || t.station < fatek::kFirstAnsweringStation ||
            t.station > fatek::kLastAnsweringStation)
            return fail(QString("station must be %1 to %2")
                            .arg(fatek::kFirstAnsweringStation)
                            .arg(fatek::kLastAnsweringStation));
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
    QString why;
    if (!InOneRegion(t.area, t.first, t.count, &why)) return fail(why);
    // Points and counters replace the default kind, u16, which registers keep. ParseTypedTag may
    // change it afterwards.
    if (IsPointArea(t.area)) t.type.kind = ValueKind::Bool;
    if (t.area == AreaDRC) t.type.kind = ValueKind::U32;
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
    // split yields at least one part, so "D100=" fails below as an empty number instead of
    // becoming a write without values.
    const QStringList parts = text.mid(eq + 1).split(',');
    Tag t;
    if (!ParseTag(tagText, &t, error)) return false;
    // The parsed count cannot tell D100 from D100:1. Without a count the number of values decides,
    // so D100=1,2,3 covers D100 to D102; with one the two must agree, and D100:2=1,2,3 is refused.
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
        // Registers take signed and unsigned spellings alike: -1 and 65535 both end as 0xFFFF in
        // EncodeValues. Counters do the same with 32 bits.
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
    // ParseTag knew just the count in the tag's text, so the end is checked again with the number
    // of values; the text is rebuilt below for the same reason.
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

// Returns the number of characters added. The 16 characters hold any int with its sign; i is not
// checked against the count.
int AppendElementName(std::string *out, const Tag &tag, int i) {
    const size_t before = out->size();
    out->append(AreaName(tag.area));
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, tag.first + i).ptr;
    out->append(digits, end);
    return static_cast<int>(out->size() - before);
}

QString ElementName(const Tag &tag, int i) {
    std::string s;
    AppendElementName(&s, tag, i);
    return QString::fromLatin1(s.data(), static_cast<int>(s.size()));
}

// values must have room for tag.count elements: that many are written, whatever size is. Bytes
// that are not there read as 0.
void DecodeValues(const Tag &tag, const char *bytes, int size, uint32_t *values) {
    const auto byte = [&](int i) -> uint32_t { return i < size ? static_cast<uint8_t>(bytes[i]) : 0u; };
    const int width = IsPointArea(tag.area) ? 1 : tag.area == AreaDRC ? 4 : 2;
    // The elements whose bytes are all there, without a check per byte.
    const int whole = std::clamp(size / width, 0, std::max(0, tag.count));
    const auto *b = reinterpret_cast<const uint8_t *>(bytes);
    int i = 0;
    if (width == 1) {
        for (; i < whole; ++i)
            values[i] = b[i] ? 1u : 0u;
    } else if (width == 2) {
        // Low byte first: the bytes 0x34 0x12 give 0x1234.
        for (; i < whole; ++i)
            values[i] = b[2 * i] | static_cast<uint32_t>(b[2 * i + 1]) << 8;
    } else {
        for (; i < whole; ++i)
            values[i] = b[4 * i] | static_cast<uint32_t>(b[4 * i + 1]) << 8 |
                        static_cast<uint32_t>(b[4 * i + 2]) << 16 | static_cast<uint32_t>(b[4 * i + 3]) << 24;
    }
    // Handles what the loops above left over, including an element cut in half: three bytes for
    // two registers give one whole element, then one whose high byte is 0.
    for (; i < tag.count; ++i) {
        if (width == 1)
            values[i] = byte(i) ? 1u : 0u;
        else if (width == 4)
            values[i] = byte(4 * i) | byte(4 * i + 1) << 8 | byte(4 * i + 2) << 16 | byte(4 * i + 3) << 24;
        else
            values[i] = byte(2 * i) | byte(2 * i + 1) << 8;
    }
}

QVector<uint32_t> DecodeValues(const Tag &tag, const QByteArray &bytes) {
    QVector<uint32_t> out(std::max(0, tag.count));
    DecodeValues(tag, bytes.constData(), bytes.size(), out.data());
    return out;
}

// Goes by the number of values, not by tag.count, and checks no range; ParseWrite does that. The
// conversion wraps modulo 2^32, so -2 for a register becomes the bytes FE FF.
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

// p needs room for kValueTextMax characters. No terminating NUL is written, so the caller gets the
// length from the returned end.
char *WriteValue(char *p, const Tag &tag, uint32_t value, ValueFormat format) {
    if (IsPointArea(tag.area)) {
        *p++ = value ? '1' : '0';
        return p;
    }
    const bool wide = tag.area == AreaDRC;
    switch (format) {
    case ValueFormat::Hex: {
        // 0x, then upper-case digits, at least the register's width.
        static const char kHex[] = "0123456789ABCDEF";
        int n = 0;
        // Counts the digits needed: 0x1A has n = 2 and gets two zeros, so 0x001A. For 0, n stays
        // 0, the padding supplies the digits and the last loop does not run.
        for (uint32_t v = value; v != 0; v >>= 4)
            ++n;
        *p++ = '0';
        *p++ = 'x';
        for (int pad = (wide ? 8 : 4) - n; pad > 0; --pad)
            *p++ = '0';
        for (int shift = 4 * (n - 1); shift >= 0; shift -= 4)
            *p++ = kHex[(value >> shift) & 0xF];
        return p;
    }
    case ValueFormat::Signed:
        // Narrowed to the element's width before printing, so a register with 0xFFFF reads -1 and
        // not 65535.
        return std::to_chars(p, p + kValueTextMax,
                             wide ? static_cast<int32_t>(value) : static_cast<int16_t>(value & 0xFFFF))
            .ptr;
    case ValueFormat::Decimal:
        break;
    }
    const uint32_t v = wide ? value : (value & 0xFFFF);
    if (v < 10) {
        *p++ = static_cast<char>('0' + v);
        return p;
    }
    return std::to_chars(p, p + kValueTextMax, v).ptr;
}

void AppendValue(std::string *out, const Tag &tag, uint32_t value, ValueFormat format) {
    char text[kValueTextMax];
    out->append(text, static_cast<size_t>(WriteValue(text, tag, value, format) - text));
}

QString FormatValue(const Tag &tag, uint32_t value, ValueFormat format) {
    std::string s;
    AppendValue(&s, tag, value, format);
    return QString::fromLatin1(s.data(), static_cast<int>(s.size()));
}

} // namespace fbhost
