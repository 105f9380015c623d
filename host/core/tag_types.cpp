/*
 * Turns the raw elements of a tag into numbers or texts and back, and parses the type a tag's text
 * may carry. ParseTypedTag cuts off the type or bit, leaves the rest to ParseTag and records the
 * outcome in tag.type, which the decoding, encoding and naming functions then switch on. Reading
 * goes from DecodeValue through DecodeRaw to a scaled number; EncodeValue walks that path
 * backwards and refuses what does not fit. Word32 and PutWord32 hold the word order for the two
 * directions and have to change together.
 */
#include "host/core/tag_types.h"

#include "host/core/tags.h"

#include <QLocale>
#include <QRegularExpression>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace fbhost {
namespace {

const char kTypeHelp[] = "types: u16 s16 u32 s32 f32 str, \"-hw\" after a 32-bit type for the high word "
                         "first, \"-lb\" after str for the first character in the low byte, "
                         "\".BIT\" after the number for one bit (e.g. D100:2/f32, D200/s16, D10.3)";

uint32_t FloatBits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

float BitsFloat(uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

bool IsRegisterArea(int area) {
    return !IsPointArea(area) && area != AreaDRC;
}

// The 32-bit raw word of value i's elements.
uint32_t Word32(const Tag &tag, const uint32_t *e) {
    // A counter is one 32-bit element already, so e[1] is not read: it would belong to the next
    // counter or lie past the end.
    if (tag.area == AreaDRC) return e[0];
    // The low word comes first by default: registers 0x0000 and 0x3F80 make 0x3F800000, which is
    // 1.0 as an f32. With highWordFirst the same number needs 0x3F80 in the first register.
    const uint32_t first = e[0] & 0xFFFF, second = e[1] & 0xFFFF;
    return tag.type.highWordFirst ? (first << 16 | second) : (second << 16 | first);
}

void PutWord32(const Tag &tag, uint32_t w, uint32_t *e) {
    if (tag.area == AreaDRC) {
        e[0] = w;
        return;
    }
    const uint32_t low = w & 0xFFFF, high = w >> 16;
    e[0] = tag.type.highWordFirst ? high : low;
    e[1] = tag.type.highWordFirst ? low : high;
}

bool SameNumber(double a, double b) {
    // NaN does not equal itself under ==, so without this line a value that stays NaN would look
    // changed at each comparison.
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return a == b;
}

} // namespace

const QVector<TypeRow> &TypeRows() {
    static const QVector<TypeRow> rows = {
        {ValueKind::U16, "u16", 1, true, 0, 65535, "unsigned 16-bit (the default)"},
        {ValueKind::S16, "s16", 1, true, -32768, 32767, "signed 16-bit"},
        {ValueKind::U32, "u32", 2, true, 0, 4294967295.0, "unsigned 32-bit over two registers"},
        {ValueKind::S32, "s32", 2, true, -2147483648.0, 2147483647.0, "signed 32-bit over two registers"},
        {ValueKind::F32, "f32", 2, false, -FLT_MAX, FLT_MAX, "IEEE 754 single precision over two registers"},
        {ValueKind::Bit, "", 1, true, 0, 1, "one bit of a register (D10.3)"},
        {ValueKind::Str, "str", 0, false, 0, 0, "packed ASCII, two characters per register"},
        {ValueKind::Bool, "", 1, true, 0, 1, "a point"},
    };
    return rows;
}

const TypeRow &TypeOf(ValueKind kind) {
    for (const TypeRow &r : TypeRows())
        if (r.kind == kind) return r;
    // A kind without a row gets the first one, u16, so a new ValueKind needs its own row before
    // EncodeValue can check its range.
    return TypeRows().first();
}

bool TagValue::operator==(const TagValue &o) const {
    if (isText != o.isText) return false;
    return isText ? text == o.text : SameNumber(number, o.number);
}

bool ParseTypedTag(const QString &text, Tag *tag, QString *error) {
    const QString in = text.trimmed();
    const auto fail = [&](const QString &why) {
        *error = QString("bad tag \"%1\": %2; %3").arg(text, why, kTypeHelp);
        return false;
    };
    QString base = in, suffix;
    const int slash = in.indexOf('/');
    if (slash >= 0) {
        base = in.left(slash);
        suffix = in.mid(slash + 1).toLower();
    }
    // ".BIT" right after the element number, before ":COUNT" and "@STATION".
    int bit = -1;
    static const QRegularExpression bitForm("^([A-Za-z]+[0-9]+)\\.([0-9]{1,2})(.*)$");
    const QRegularExpressionMatch bm = bitForm.match(base);
    if (bm.hasMatch()) {
        bit = bm.captured(2).toInt();
        // The bit is taken out of the middle, so ParseTag sees a plain tag: D10.3@2 becomes D10@2
        // with bit 3.
        base = bm.captured(1) + bm.captured(3);
    }
    Tag t;
    // ParseTag has set its own message here. *tag is written at the very end, so a failed parse
    // leaves the caller's tag as it was.
    if (!ParseTag(base, &t, error)) return false;
    if (bit >= 0) {
        if (!IsRegisterArea(t.area)) return fail("a bit is taken from a 16-bit register (R D F RT RC)");
        if (bit > 15) return fail("a register's bits are 0 to 15");
        if (t.count != 1) return fail("a bit tag names one bit, without :COUNT");
        if (!suffix.isEmpty()) return fail("a bit tag takes no type");
        t.type.kind = ValueKind::Bit;
        t.type.bit = bit;
    } else if (!suffix.isEmpty()) {
        if (IsPointArea(t.area)) return fail("points (X Y M S T C) are single bits and take no type");
        QString name = suffix, option;
        const int dash = suffix.indexOf('-');
        if (dash >= 0) {
            name = suffix.left(dash);
            option = suffix.mid(dash + 1);
        }
        const TypeRow *row = nullptr;
        // Rows with an empty name, the bit and the point, are skipped: otherwise a suffix of just
        // "-hw", whose name part is empty, would match them.
        for (const TypeRow &r : TypeRows())
            if (*r.name && name == QLatin1String(r.name)) row = &r;
        if (!row) return fail(QString("unknown type \"%1\"").arg(suffix));
        t.type.kind = row->kind;
        const bool wide = row->registers == 2;
        if (!option.isEmpty()) {
            if (wide && option == "hw")
                t.type.highWordFirst = true;
            else if (row->kind == ValueKind::Str && option == "lb")
                t.type.lowByteFirst = true;
            else
                return fail(QString("\"-%1\" does not apply to %2").arg(option, name));
        }
        // Comes before the doubling below, because one counter element already holds a whole
        // 32-bit value and the count stays as parsed.
        if (t.area == AreaDRC) {
            if (row->kind != ValueKind::U32 && row->kind != ValueKind::S32)
                return fail("a DRC counter is 32 bits: u32 or s32");
            if (t.type.highWordFirst) return fail("a DRC counter comes whole from the PLC: no word order");
        } else if (wide) {
            // COUNT counts values: each takes two registers.
            t.count *= 2;
            // ParseTag checked the range before the count was doubled, so the end and the gap are
            // checked again. D4095/f32 passes there but would end at D4096; R4167/f32 would reach
            // R4168, where R's gap starts.
            if (t.first + t.count - 1 > LastElement(t.area))
                return fail(QString("the last value would end at %1%2, past %1%3")
                                .arg(AreaName(t.area))
                                .arg(t.first + t.count - 1)
                                .arg(LastElement(t.area)));
            QString why;
            if (!InOneRegion(t.area, t.first, t.count, &why)) return fail(why);
        }
    }
    // The canonical text with the type: "D100:2/f32", "D10.3@2".
    const int at = t.type.kind == ValueKind::Bit ? t.text.indexOf('@') : -1;
    // The text still has the count as typed, since ParseTag made it before the doubling:
    // D100:2/f32 covers four registers but keeps ":2" and so parses to the same tag again. A bit
    // goes in front of the station, other types after it, as in D100@2/f32.
    t.text = at < 0 ? t.text + TypeSuffix(t) : t.text.left(at) + TypeSuffix(t) + t.text.mid(at);
    *tag = t;
    return true;
}

QString TypeSuffix(const Tag &tag) {
    const TagType &y = tag.type;
    switch (y.kind) {
    case ValueKind::Bit:
        return QString(".%1").arg(y.bit);
    case ValueKind::Bool:
        return QString();
    case ValueKind::U16:
        return QString();
    case ValueKind::U32:
        // ParseTag gives a counter u32 by itself, so the suffix is left out there. On two
        // registers it must be written, or the text would read back as u16.
        if (tag.area == AreaDRC) return QString();
        break;
    default:
        break;
    }
    QString s = QString("/") + TypeOf(y.kind).name;
    if (y.highWordFirst) s += "-hw";
    if (y.lowByteFirst) s += "-lb";
    return s;
}

int ElementsPerValue(const Tag &tag) {
    switch (tag.type.kind) {
    case ValueKind::U32:
    case ValueKind::S32:
    case ValueKind::F32:
        return tag.area == AreaDRC ? 1 : 2;
    case ValueKind::Str:
        // At least 1, because ValueCount divides by the result. D500:8/str has 8 elements and 8
        // per value, so one value; D100:2/f32 has 4 and 2, so two values.
        return std::max(1, tag.count);
    default:
        return 1;
    }
}

int ValueCount(const Tag &tag) {
    return tag.count / ElementsPerValue(tag);
}

QString ValueName(const Tag &tag, int i) {
    const QString first = ElementName(tag, i * ElementsPerValue(tag));
    return tag.type.kind == ValueKind::Bit ? first + QString(".%1").arg(tag.type.bit) : first;
}

double DecodeRaw(const Tag &tag, const uint32_t *e) {
    switch (tag.type.kind) {
    case ValueKind::Bool:
        return e[0] ? 1 : 0;
    case ValueKind::Bit:
        return (e[0] >> tag.type.bit) & 1;
    case ValueKind::U16:
        return e[0] & 0xFFFF;
    case ValueKind::S16:
        // Narrowing to 16 bits brings the sign back: 0xFFFF reads as -1, 0x8000 as -32768.
        return static_cast<int16_t>(e[0] & 0xFFFF);
    case ValueKind::U32:
        return Word32(tag, e);
    case ValueKind::S32:
        return static_cast<int32_t>(Word32(tag, e));
    case ValueKind::F32:
        return BitsFloat(Word32(tag, e));
    case ValueKind::Str:
        break;
    }
    return 0;
}

TagValue DecodeValue(const Tag &tag, const QVector<uint32_t> &elements, int i) {
    TagValue v;
    const int per = ElementsPerValue(tag);
    const int at = i * per;
    // Too few elements or an i out of range give the number 0, for string tags too, so
    // DecodeValues returns ValueCount values even from a short vector.
    if (at < 0 || at + per > elements.size()) return v;
    const uint32_t *e = elements.constData() + at;
    if (tag.type.kind == ValueKind::Str) {
        // Two characters per register, up to the first NUL.
        v.isText = true;
        std::string s;
        for (int r = 0; r < per; ++r) {
            const char high = static_cast<char>((e[r] >> 8) & 0xFF), low = static_cast<char>(e[r] & 0xFF);
            s += tag.type.lowByteFirst ? low : high;
            s += tag.type.lowByteFirst ? high : low;
        }
        const size_t nul = s.find('\0');
        if (nul != std::string::npos) s.resize(nul);
        v.text = QString::fromLatin1(s.data(), static_cast<int>(s.size()));
        return v;
    }
    const double raw = DecodeRaw(tag, e);
    v.number = tag.type.Scaled() ? raw * tag.type.scale + tag.type.offset : raw;
    return v;
}

QVector<TagValue> DecodeValues(const Tag &tag, const QVector<uint32_t> &elements) {
    QVector<TagValue> out;
    const int n = ValueCount(tag);
    out.reserve(n);
    for (int i = 0; i < n; ++i)
        out.append(DecodeValue(tag, elements, i));
    return out;
}

bool EncodeValue(const Tag &tag, const TagValue &value, uint32_t *e, QString *error) {
    const TagType &y = tag.type;
    const TypeRow &row = TypeOf(y.kind);
    if (y.kind == ValueKind::Str) {
        const int per = ElementsPerValue(tag);
        if (!value.isText) {
            *error = "a string tag takes a text";
            return false;
        }
        const QByteArray b = value.text.toLatin1();
        // Checks the original text, since toLatin1 replaces characters it cannot hold and the
        // bytes no longer show them. A NUL is refused because DecodeValue would end the string
        // there.
        for (const QChar c : value.text) {
            if (c.unicode() == 0 || c.unicode() > 0x7F) {
                *error = "the text is not plain ASCII";
                return false;
            }
        }
        if (b.size() > 2 * per) {
            *error = QString("%1 characters do not fit %2 registers (%3 at most)")
                         .arg(b.size())
                         .arg(per)
                         .arg(2 * per);
            return false;
        }
        // Fills the rest with NULs, so nothing of a longer old text remains: "ABC" into three
        // registers gives 0x4142, 0x4300, 0x0000, or 0x4241, 0x0043, 0x0000 with lowByteFirst.
        for (int r = 0; r < per; ++r) {
            const uint32_t first = 2 * r < b.size() ? static_cast<uint8_t>(b[2 * r]) : 0;
            const uint32_t second = 2 * r + 1 < b.size() ? static_cast<uint8_t>(b[2 * r + 1]) : 0;
            e[r] = y.lowByteFirst ? (second << 8 | first) : (first << 8 | second);
        }
        return true;
    }
    if (value.isText) {
        *error = "a number is expected";
        return false;
    }
    double raw = value.number;
    if (y.Scaled()) raw = (raw - y.offset) / y.scale;
    if (y.kind == ValueKind::F32) {
        // Up to half a step past FLT_MAX rounds to it (3.4028235e38, its
        // shortest text, is such a value); from there on it would be infinite.
        static const double kFloatEdge = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);
        if (std::isfinite(raw) && std::fabs(raw) >= kFloatEdge) {
            *error = QString("%1 is beyond what a 32-bit float holds")
                         .arg(QString::number(value.number, 'g', QLocale::FloatingPointShortest));
            return false;
        }
        if (std::isfinite(raw) && std::fabs(raw) > FLT_MAX)
            raw = std::copysign(static_cast<double>(FLT_MAX), raw);
        // NaN stays a quiet NaN, the infinities stay themselves.
        PutWord32(tag, FloatBits(static_cast<float>(raw)), e);
        return true;
    }
    // Has to precede the range check: comparisons with NaN are false, so a scaled NaN would pass
    // it and reach the integer cast, whose result is then undefined.
    if (!std::isfinite(raw)) {
        *error = QString("%1 is not a number a %2 register holds")
                     .arg(std::isnan(raw) ? "NaN"
                          : raw > 0       ? "Infinity"
                                          : "-Infinity")
                     .arg(*row.name ? row.name : "bit");
        return false;
    }
    // A scaled value takes the nearest raw step; an unscaled one must be whole.
    const double whole = std::nearbyint(raw);
    if (!y.Scaled() && whole != raw) {
        *error = QString("%1 is not a whole number")
                     .arg(QString::number(value.number, 'g', QLocale::FloatingPointShortest));
        return false;
    }
    // The limits are exact as doubles, so 4294967295 still fits u32 and 4294967296 does not. What
    // passes also fits the int64_t below.
    if (whole < row.rawMin || whole > row.rawMax) {
        const QString kind = *row.name ? QString(row.name) : QString("a bit");
        *error = y.Scaled() ? QString("%1 is raw %2, outside %3 (%4 to %5)")
                                  .arg(QString::number(value.number, 'g', QLocale::FloatingPointShortest))
                                  .arg(whole, 0, 'f', 0)
                                  .arg(kind)
                                  .arg(row.rawMin, 0, 'f', 0)
                                  .arg(row.rawMax, 0, 'f', 0)
                            : QString("%1 does not fit %2 (%3 to %4)")
                                  .arg(whole, 0, 'f', 0)
                                  .arg(kind)
                                  .arg(row.rawMin, 0, 'f', 0)
                                  .arg(row.rawMax, 0, 'f', 0);
        return false;
    }
    const int64_t n = static_cast<int64_t>(whole);
    switch (y.kind) {
    case ValueKind::Bool:
        e[0] = static_cast<uint32_t>(n);
        break;
    case ValueKind::Bit:
        // Setting bit 3 of 0x00F0 gives 0x00F8, clearing bit 4 gives 0x00E0. If e[0] is stale, the
        // old state of the neighbouring bits goes back with it.
        e[0] = (e[0] & ~(1u << y.bit) & 0xFFFF) | (static_cast<uint32_t>(n) << y.bit);
        break;
    case ValueKind::U16:
    case ValueKind::S16:
        e[0] = static_cast<uint32_t>(n) & 0xFFFF;
        break;
    case ValueKind::U32:
    case ValueKind::S32:
        PutWord32(tag, static_cast<uint32_t>(n), e);
        break;
    default:
        break;
    }
    return true;
}

bool BeyondDeadband(const Tag &tag, const TagValue &last, const TagValue &now) {
    if (last == now) return false;
    if (last.isText || now.isText || tag.type.deadband <= 0) return true;
    // A difference with NaN is NaN and not greater than the deadband, so without this line a
    // change to or from NaN would go unnoticed.
    if (!std::isfinite(last.number) || !std::isfinite(now.number)) return true;
    // Strictly more: with a deadband of 0.5, a step from 20 to 20.5 is held back and one to 20.75
    // passes. Slow drift adds up only if last is the value published last, not the previous
    // reading.
    return std::fabs(now.number - last.number) > tag.type.deadband;
}

std::string NumberText(const Tag &tag, double number) {
    if (std::isnan(number)) return "NaN";
    if (std::isinf(number)) return number > 0 ? "Infinity" : "-Infinity";
    char buf[64];
    std::to_chars_result r;
    // Back to float before formatting, so the shortest digits are those of a float: 0.1 rather
    // than 0.10000000149011612.
    if (tag.type.kind == ValueKind::F32 && !tag.type.Scaled())
        r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(number));
    else if (TypeOf(tag.type.kind).integer && !tag.type.Scaled())
        r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(number));
    else
        // Scaled: fifteen digits, so that 215 * 0.1 reads 21.5.
        return std::string(buf, static_cast<size_t>(std::snprintf(buf, sizeof buf, "%.15g", number)));
    return std::string(buf, r.ptr);
}

} // namespace fbhost
