// Tags: the PLC elements a tool is asked to poll or write, in the PLC's own
// naming ("D100", "M0:16", "DRC200:2", "D100@2"), and their values.
#ifndef FBHOST_TAGS_H
#define FBHOST_TAGS_H

#include "fatekfb.h"
#include "host/core/tag_types.h"

#include <QByteArray>
#include <QString>
#include <QVector>
#include <cstdint>
#include <string>

namespace fbhost {

// One run of consecutive elements of one area.
//   first   the element number as written (DRC: the counter number, 200 on)
//   count   elements: points, 16-bit registers, or 32-bit counters for DRC
//   station the station named with "@N", or 0 for the run's default
struct Tag {
    FatekAreaType area = AreaD;
    int first = 0;
    int count = 1;
    int station = 0;
    QString text; // canonical form, e.g. "D100:4@2"
    TagType type; // what the elements mean: ParseTypedTag sets it; u16 (bool for points) otherwise
};

// Area names as the PLC spells them, by area type code.
const char *AreaName(int areaType);
bool IsPointArea(int areaType);
// Largest element number the tools accept for an area.
int LastElement(int areaType);
// Whether `count` elements from element number `first` lie in one region
// of the PLC's area (R0-R4167 or R5000-R8071; one region elsewhere): a
// frame cannot reach across R's gap, so a read or write across it would
// end short. Otherwise *why says which elements the PLC does not have.
bool InOneRegion(int areaType, int first, int count, QString *why);

// Parses one tag of raw elements (no type: a "/f32" or ".3" suffix is
// refused, see ParseTypedTag). On failure returns false and fills *error
// with a message that names the text and says what was expected.
bool ParseTag(const QString &text, Tag *tag, QString *error);

// Parses "TAG=V[,V...]" for a write. The count comes from the values; a
// count given in the tag must match their number. Values are decimal,
// negative, or 0x hex; points take 0 or 1 only.
bool ParseWrite(const QString &text, Tag *tag, QVector<int64_t> *values, QString *error);

// The tag's size in the driver's units: points, 16-bit words (a counter is
// two words). This is ReadVarItem::count and the count GetRegisterData,
// SetRegisterData and AddListOnceReadVar take.
int DriverUnits(const Tag &tag);
// Element name of element i of a tag, e.g. "D102" or "DRC201".
QString ElementName(const Tag &tag, int i);
// The same appended to *out (ASCII); returns the number of characters.
int AppendElementName(std::string *out, const Tag &tag, int i);

// Values of a tag out of HostValueBytes (one byte per point, 16-bit words and
// 32-bit counters low byte first), unsigned.
QVector<uint32_t> DecodeValues(const Tag &tag, const QByteArray &bytes);
// The same into values[0..tag.count), from size bytes (those missing read 0).
void DecodeValues(const Tag &tag, const char *bytes, int size, uint32_t *values);
// The reverse, for SetRegisterData.
QByteArray EncodeValues(const Tag &tag, const QVector<int64_t> &values);

enum class ValueFormat { Decimal, Signed, Hex };
// One value as shown: points 0/1; registers as unsigned, signed or 0x hex
// in their width (16 bits, 32 for DRC).
QString FormatValue(const Tag &tag, uint32_t value, ValueFormat format);
// The same appended to *out (ASCII), without building a string: the output
// of every cycle goes through here.
void AppendValue(std::string *out, const Tag &tag, uint32_t value, ValueFormat format);
// The same written at p, which has room for kValueTextMax characters;
// returns the end of what was written.
constexpr int kValueTextMax = 12; // "0x" and eight digits, or a sign and ten digits
char *WriteValue(char *p, const Tag &tag, uint32_t value, ValueFormat format);

} // namespace fbhost

#endif
