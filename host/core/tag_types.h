// Typed tags: what the registers of a tag mean to a SCADA. A tag's text may
// end in a type ("D100:2/f32", "D200/s16", "D300:2/u32-hw", "D500:8/str",
// "D10.3" for bit 3 of D10); the values are then decoded from the raw
// elements, scaled (engineering value = raw * scale + offset), and encoded
// back for a write, range-checked against the raw type. This table of types
// and its encode/decode are what every front end shows and writes through.
#ifndef FBHOST_TAG_TYPES_H
#define FBHOST_TAG_TYPES_H

#include <QString>
#include <QVector>
#include <cstdint>
#include <string>

namespace fbhost {

struct Tag;

enum class ValueKind : uint8_t {
    U16,  // one register, unsigned (the default of register areas)
    S16,  // one register, two's complement
    U32,  // two registers (or one DRC counter), unsigned
    S32,  // two registers (or one DRC counter), two's complement
    F32,  // two registers, IEEE 754 single precision
    Bit,  // one bit of one register
    Str,  // packed ASCII, two characters per register, over the tag's registers
    Bool, // a point (X Y M S T C)
};

// One row per kind: the name a tag's suffix gives, the registers one value
// takes in a register area, and the raw range an integer kind holds.
struct TypeRow {
    ValueKind kind;
    const char *name; // "u16", ...; "" for kinds no suffix names
    int registers;    // per value; 0: as many as the tag has (strings)
    bool integer;     // raw values are whole numbers in [rawMin, rawMax]
    double rawMin, rawMax;
    const char *about; // for help texts and the web page
};
const QVector<TypeRow> &TypeRows();
const TypeRow &TypeOf(ValueKind kind);

struct TagType {
    ValueKind kind = ValueKind::U16;
    bool highWordFirst = false; // 32-bit kinds: the high word in the lower register
    bool lowByteFirst = false;  // strings: the first character in a register's low byte
    int bit = 0;                // Bit: 0 to 15
    double scale = 1, offset = 0;
    QString unit;        // engineering unit text, e.g. "degC"; "" for none
    double deadband = 0; // publish a value again only once it moved more than this

    bool Scaled() const { return scale != 1 || offset != 0; }
};

// A tag's value as a front end shows it: a number (points and bits 0 or 1)
// or, for strings, a text. NaN and the infinities are numbers too.
struct TagValue {
    double number = 0;
    QString text;
    bool isText = false;
    bool operator==(const TagValue &o) const;
    bool operator!=(const TagValue &o) const { return !(*this == o); }
};

// Parses a tag with an optional type: TAG[.BIT][/TYPE], TAG as ParseTag
// takes it (AREA NUMBER[:COUNT][@STATION]). For numeric types COUNT counts
// values (D100:2/f32 is D100-D103); for /str it counts registers (one
// string of 2*COUNT characters). TYPE is u16, s16, u32, s32, f32 or str;
// 32-bit types take "-hw" for the high word first, str takes "-lb" for
// the first character in the low byte. The tag's count becomes the
// elements it covers and its text the canonical form with the type.
bool ParseTypedTag(const QString &text, Tag *tag, QString *error);
// The suffix a type adds to a tag's text ("/f32", ".3", "" for the default).
QString TypeSuffix(const Tag &tag);

// Values of a tag, and the elements each takes.
int ValueCount(const Tag &tag);
int ElementsPerValue(const Tag &tag);
// Name of value i: its first element ("D102"), or "D10.3" for a bit.
QString ValueName(const Tag &tag, int i);

// Value i of a tag out of its raw elements (as TagState::values holds them:
// one per element, registers 16 bits, counters 32).
TagValue DecodeValue(const Tag &tag, const QVector<uint32_t> &elements, int i);
QVector<TagValue> DecodeValues(const Tag &tag, const QVector<uint32_t> &elements);
// The raw value before scaling (integers exact; f32 as the float's value).
double DecodeRaw(const Tag &tag, const uint32_t *elements);

// Encodes an engineering value into the ElementsPerValue elements at
// *elements. A bit keeps the other bits of elements[0], which must hold
// the register's current value. A value the raw type cannot hold (out of
// range, a fraction for an unscaled integer type, NaN for an integer, a
// text too long or not ASCII) is an error, never wrapped.
bool EncodeValue(const Tag &tag, const TagValue &value, uint32_t *elements, QString *error);

// True when `now` should be published after `last`: it differs by more
// than the deadband (NaN and infinities compare as themselves).
bool BeyondDeadband(const Tag &tag, const TagValue &last, const TagValue &now);

// A number as JSON and the plain payloads write it: integers without a
// fraction, f32 with the shortest text that reads back as the same float,
// scaled values the shortest for a double; "NaN", "Infinity", "-Infinity"
// for the values JSON has no number for (the JSON payload writes null).
std::string NumberText(const Tag &tag, double number);

} // namespace fbhost

#endif
