/*
 * Turns element names such as WX0016 or DRC200 into an area, a form and a number, and reads and
 * writes those elements in one station's memory. NameTable drives the parsing, the naming and
 * Fill, while a Profile says which addresses exist. The StationMemory constructor sizes its
 * storage from the profile, and the accessors check an address against it before they index. Get
 * and Set choose by form between single points, gathered points, registers and counters, and Next
 * gives the step of a continuous transfer. The memory keeps a reference to its profile, which must
 * outlive it and keep its ranges.
 */
#include "memory.h"

#include <algorithm>
#include <cstring>

namespace fbsim {

// PrefixIndex keeps pointers to these entries, which is sound because the table is built once and
// never changed. The last column is the digit count on the wire, not a limit on the address.
const std::vector<NameInfo> &NameTable() {
    // Longest prefixes first, so that "DRC" is not read as "DR" + "C...".
    static const std::vector<NameInfo> table = {
        {"DWX", Area::X, Form::View32, 4}, {"DWY", Area::Y, Form::View32, 4},
        {"DWM", Area::M, Form::View32, 4}, {"DWS", Area::S, Form::View32, 4},
        {"DWT", Area::T, Form::View32, 4}, {"DWC", Area::C, Form::View32, 4},
        {"DRT", Area::RT, Form::Reg32, 4}, {"DRC", Area::RC, Form::Reg32, 4},
        {"WX", Area::X, Form::View16, 4},  {"WY", Area::Y, Form::View16, 4},
        {"WM", Area::M, Form::View16, 4},  {"WS", Area::S, Form::View16, 4},
        {"WT", Area::T, Form::View16, 4},  {"WC", Area::C, Form::View16, 4},
        {"RT", Area::RT, Form::Reg16, 4},  {"RC", Area::RC, Form::Reg16, 4},
        {"DR", Area::R, Form::Reg32, 5},   {"DD", Area::D, Form::Reg32, 5},
        {"DF", Area::F, Form::Reg32, 5},   {"X", Area::X, Form::Point, 4},
        {"Y", Area::Y, Form::Point, 4},    {"M", Area::M, Form::Point, 4},
        {"S", Area::S, Form::Point, 4},    {"T", Area::T, Form::Point, 4},
        {"C", Area::C, Form::Point, 4},    {"R", Area::R, Form::Reg16, 5},
        {"D", Area::D, Form::Reg16, 5},    {"F", Area::F, Form::Reg16, 5},
    };
    return table;
}

static bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

namespace {

// Table entries by the first character and the length of their prefix, in
// table order, so that a name is matched against the few entries it can match.
struct PrefixIndex {
    // Must be at least the length of the longest prefix in NameTable: the constructor uses that
    // length as an index without checking it.
    static constexpr int MaxPrefix = 3;
    std::vector<const NameInfo *> byFirst[256][MaxPrefix + 1];

    PrefixIndex() {
        // The cast matters where char is signed: a byte above 127 would otherwise give a negative
        // index, here and in the lookup.
        for (const NameInfo &info : NameTable())
            byFirst[static_cast<unsigned char>(info.prefix[0])][qstrlen(info.prefix)].push_back(&info);
    }
};

const PrefixIndex &Prefixes() {
    static const PrefixIndex index;
    return index;
}

} // namespace

// Looks up the bucket for the first character and the number of letters, then checks the few
// entries in it. "WX0016" has two letters, so only the two-letter W names are compared; WX
// matches, its four digits give 16, and 6 is returned. `element` is written only on success.
int ParseWireElement(const char *data, int size, int pos, Element &element) {
    if (pos < 0 || pos >= size) return -1;
    // Prefixes are letters and digits follow them, so only an entry whose
    // prefix is the whole run of letters at `pos` can match (a shorter one
    // would meet a letter where its digits go).
    int letters = 1;
    // The first character is counted untested, since one that starts no prefix finds an empty
    // bucket. The count stops at MaxPrefix + 1, which is enough to reject a longer run of letters.
    while (letters <= PrefixIndex::MaxPrefix && pos + letters < size && data[pos + letters] >= 'A' &&
           data[pos + letters] <= 'Z')
        ++letters;
    if (letters > PrefixIndex::MaxPrefix) return -1;
    for (const NameInfo *entry : Prefixes().byFirst[static_cast<unsigned char>(data[pos])][letters]) {
        const NameInfo &info = *entry;
        const int plen = letters;
        // Guards both the memcmp and the digit loop against reading past `size`. Characters after
        // the fixed digits are left to the caller: "D001234" gives D00123 and returns 6.
        if (pos + plen + info.digits > size) continue;
        if (std::memcmp(data + pos, info.prefix, size_t(plen)) != 0) continue;
        int number = 0;
        bool ok = true;
        for (int i = 0; i < info.digits; ++i) {
            const char c = data[pos + plen + i];
            if (!IsDigit(c)) {
                ok = false;
                break;
            }
            number = number * 10 + (c - '0');
        }
        if (!ok) continue;
        element.area = info.area;
        element.form = info.form;
        element.number = number;
        return plen + info.digits;
    }
    return -1;
}

int ParseWireElement(const QByteArray &data, int pos, Element &element) {
    return ParseWireElement(data.constData(), data.size(), pos, element);
}

// Unlike the wire parser it takes the whole text, in either case, with as many digits as are
// given. A prefix followed by something other than digits just moves on to the next entry. Whether
// the address exists is not checked here, only when the memory is accessed.
bool ParseElementName(const QString &name, Element &element) {
    const QByteArray text = name.trimmed().toUpper().toLatin1();
    for (const NameInfo &info : NameTable()) {
        const int plen = int(qstrlen(info.prefix));
        if (!text.startsWith(info.prefix)) continue;
        const QByteArray digits = text.mid(plen);
        // Six digits at most keep the number below 1000000, well inside an int.
        if (digits.isEmpty() || digits.size() > 6) continue;
        if (!std::all_of(digits.begin(), digits.end(), IsDigit)) continue;
        element.area = info.area;
        element.form = info.form;
        element.number = digits.toInt();
        return true;
    }
    return false;
}

// Pads but never cuts: D 100 gives "D00100", while a number with more digits than the field gives
// a longer name. An area and form that NameTable does not pair, such as R as a point, gives an
// empty array.
QByteArray WireName(const Element &element) {
    for (const NameInfo &info : NameTable()) {
        if (info.area == element.area && info.form == element.form)
            return QByteArray(info.prefix) +
                   QByteArray::number(element.number).rightJustified(info.digits, '0');
    }
    return QByteArray();
}

// For the two view forms this is also the number of consecutive points that Get and Set go
// through.
int ElementBits(const Element &element) {
    switch (element.form) {
    case Form::Point:
        return 1;
    case Form::View16:
    case Form::Reg16:
        return 16;
    case Form::View32:
    case Form::Reg32:
        return 32;
    }
    return 0;
}

// An unknown name returns false and leaves `p` as it was. A branch for a new profile has to set
// all the fields, as the numbers and the flag have no defaults.
bool Profile::ByName(const QString &name, Profile &p) {
    if (name == QLatin1String("default")) {
        // A typical FBs main unit: the discrete and register counts its
        // detailed status reports (M 2002, S 1000, R 8072, D 4096, T 256, C 256),
        // with the hole between R4167 and R5000 that the unit does not have.
        p.name = name;
        const int points[PointAreaCount] = {256, 256, 2002, 1000, 256, 256};
        std::copy(points, points + PointAreaCount, p.points);
        p.registers[RegisterIndex(Area::R)] = {{0, 4167}, {5000, 8071}};
        p.registers[RegisterIndex(Area::D)] = {{0, 4095}};
        p.registers[RegisterIndex(Area::F)] = {{0, 8191}};
        p.registers[RegisterIndex(Area::RT)] = {{0, 255}};
        p.registers[RegisterIndex(Area::RC)] = {{0, 199}};
        p.counterFirst = 200;
        p.counterLast = 255;
        p.counterLowWord = false;
    } else if (name == QLatin1String("flat") || name == QLatin1String("fbs-flat")) {
        // For tests: registers 0-9999 of every kind (RC as 16-bit registers
        // apart from the DRC counters), points 0-9999 of every kind and
        // DRC200-DRC9999 ("flat"), or the points and counters of an FBs
        // main unit as in "default" ("fbs-flat").
        p.name = name;
        if (name == QLatin1String("flat")) {
            std::fill(p.points, p.points + PointAreaCount, 10000);
            p.counterLast = 9999;
        } else {
            const int points[PointAreaCount] = {256, 256, 2002, 1000, 256, 256};
            std::copy(points, points + PointAreaCount, p.points);
            p.counterLast = 255;
        }
        for (auto &ranges : p.registers)
            ranges = {{0, 9999}};
        p.counterFirst = 200;
        p.counterLowWord = false;
    } else if (name == QLatin1String("wide")) {
        // Every address the name fields can carry: 4 digits for points, RT
        // and RC, 5 digits for R, D and F.
        p.name = name;
        std::fill(p.points, p.points + PointAreaCount, 10000);
        p.registers[RegisterIndex(Area::R)] = {{0, 99999}};
        p.registers[RegisterIndex(Area::D)] = {{0, 99999}};
        p.registers[RegisterIndex(Area::F)] = {{0, 99999}};
        p.registers[RegisterIndex(Area::RT)] = {{0, 9999}};
        // RC ends at 199 here so that RC200 and up miss the register ranges and reach the counters
        // through counterLowWord.
        p.registers[RegisterIndex(Area::RC)] = {{0, 199}};
        p.counterFirst = 200;
        p.counterLast = 9999;
        p.counterLowWord = true;
    } else {
        return false;
    }
    // Storage runs from 0 to the end of the last range, holes included, so that a register number
    // is its own index. R in "default" takes 8072 words although 4168 to 4999 cannot be reached.
    // The ranges must therefore be in ascending order, and none of the lists may be empty, as
    // back() needs an element.
    for (int r = 0; r < RegisterAreaCount; ++r)
        p.registerSize[r] = p.registers[r].back().last + 1;
    return true;
}

StationMemory::StationMemory(int s, const Profile &p) : station(s), profile(p) {
    for (int a = 0; a < PointAreaCount; ++a) {
        bits[a].assign(size_t(p.points[a]), 0);
        disabled[a].assign(size_t(p.points[a]), 0);
    }
    for (int r = 0; r < RegisterAreaCount; ++r)
        regs[r].assign(size_t(p.registerSize[r]), 0);
    // Both ends count, hence the + 1: 200 to 255 makes 56 counters, with DRC200 at index 0.
    counters.assign(size_t(p.counterLast - p.counterFirst + 1), 0);
}

// Uses only the point and 16-bit register entries, because the other names are views of the same
// storage; the counters have their own and follow at the end. Disabled flags are not touched.
void StationMemory::Fill(const std::function<uint32_t(int, const char *, int)> &value) {
    for (const NameInfo &info : NameTable()) {
        if (info.form == Form::Point) {
            std::vector<uint8_t> &b = bits[PointIndex(info.area)];
            for (size_t n = 0; n < b.size(); ++n)
                b[n] = value(station, info.prefix, int(n)) & 1u;
        } else if (info.form == Form::Reg16) {
            std::vector<uint16_t> &r = regs[RegisterIndex(info.area)];
            for (size_t n = 0; n < r.size(); ++n)
                r[n] = uint16_t(value(station, info.prefix, int(n)));
        }
    }
    for (size_t i = 0; i < counters.size(); ++i)
        counters[i] = value(station, "DRC", profile.counterFirst + int(i));
}

bool StationMemory::PointExists(Area area, int n) const {
    // The area is tested first, since PointIndex of a register area would index past the point
    // arrays.
    return IsPointArea(area) && n >= 0 && n < profile.points[PointIndex(area)];
}

bool StationMemory::GetPoint(Area area, int n, bool &value) const {
    if (!PointExists(area, n)) return false;
    value = bits[PointIndex(area)][size_t(n)] != 0;
    return true;
}

// Writes the value whether or not the point is disabled; the flag is only stored beside it, and a
// caller that cares has to ask GetDisabled.
bool StationMemory::SetPoint(Area area, int n, bool value) {
    if (!PointExists(area, n)) return false;
    bits[PointIndex(area)][size_t(n)] = value ? 1 : 0;
    return true;
}

bool StationMemory::GetDisabled(Area area, int n, bool &value) const {
    if (!PointExists(area, n)) return false;
    value = disabled[PointIndex(area)][size_t(n)] != 0;
    return true;
}

bool StationMemory::SetDisabledFlag(Area area, int n, bool value) {
    if (!PointExists(area, n)) return false;
    disabled[PointIndex(area)][size_t(n)] = value ? 1 : 0;
    return true;
}

// The counter accessors subtract counterFirst to get an index, which is valid only for numbers
// that pass this test.
bool StationMemory::IsCounter32(Area area, int n) const {
    return area == Area::RC && n >= profile.counterFirst && n <= profile.counterLast;
}

bool StationMemory::GetCounter(int n, uint32_t &value) const {
    if (!IsCounter32(Area::RC, n)) return false;
    value = counters[size_t(n - profile.counterFirst)];
    return true;
}

bool StationMemory::SetCounter(int n, uint32_t value) {
    if (!IsCounter32(Area::RC, n)) return false;
    counters[size_t(n - profile.counterFirst)] = value;
    return true;
}

static bool InRanges(const std::vector<Range> &ranges, int n) {
    for (const Range &r : ranges)
        if (n >= r.first && n <= r.last) return true;
    return false;
}

// Register ranges are tried before the counters, so the profile decides what RC200 means: a
// register of its own in "flat", the low half of DRC200 in "wide", and no address at all in
// "default". Point areas leave early because their RegisterIndex would be negative.
bool StationMemory::Get16(Area area, int n, uint16_t &value) const {
    if (IsPointArea(area)) return false;
    const int r = RegisterIndex(area);
    if (InRanges(profile.registers[r], n)) {
        value = regs[r][size_t(n)];
        return true;
    }
    if (profile.counterLowWord && IsCounter32(area, n)) {
        value = uint16_t(counters[size_t(n - profile.counterFirst)]);
        return true;
    }
    return false;
}

bool StationMemory::Set16(Area area, int n, uint16_t value) {
    if (IsPointArea(area)) return false;
    const int r = RegisterIndex(area);
    if (InRanges(profile.registers[r], n)) {
        regs[r][size_t(n)] = value;
        return true;
    }
    if (profile.counterLowWord && IsCounter32(area, n)) {
        uint32_t &c = counters[size_t(n - profile.counterFirst)];
        // Replaces the low word and keeps the high one: a counter at 0x00012345 written with
        // 0x0001 becomes 0x00010001.
        c = (c & 0xFFFF0000u) | value;
        return true;
    }
    return false;
}

// The pointer stays good for the life of the station, as the register vectors are not resized
// after construction. nullptr does not mean that the addresses are missing: the run may touch two
// ranges, or lie in RC numbers that Get16 serves from the counters.
const uint16_t *StationMemory::Reg16Run(Area area, int n, int count) const {
    if (IsPointArea(area) || count <= 0) return nullptr;
    const int r = RegisterIndex(area);
    for (const Range &range : profile.registers[r])
        if (n >= range.first && n <= range.last && count - 1 <= range.last - n) return regs[r].data() + n;
    return nullptr;
}

bool StationMemory::Exists(const Element &e) const {
    uint32_t v;
    return Get(e, v);
}

// On failure `value` keeps what it held, since it is assigned only after the checks have passed.
bool StationMemory::Get(const Element &e, uint32_t &value) const {
    switch (e.form) {
    case Form::Point: {
        bool b;
        if (!GetPoint(e.area, e.number, b)) return false;
        value = b ? 1 : 0;
        return true;
    }
    case Form::View16:
    case Form::View32: {
        const int width = ElementBits(e);
        // Points run from 0 without holes, so testing the first and the last covers those between.
        // With 2002 M points, WM1986 ends at M2001 and is accepted, while WM1987 is refused. The
        // start need not be a multiple of 16.
        if (!PointExists(e.area, e.number) || !PointExists(e.area, e.number + width - 1)) return false;
        uint32_t v = 0;
        const auto &b = bits[PointIndex(e.area)];
        // The point at e.number + i becomes bit i: with X16 and X18 on and the rest off, WX16
        // reads 5.
        for (int i = 0; i < width; ++i)
            if (b[size_t(e.number + i)]) v |= 1u << i;
        value = v;
        return true;
    }
    case Form::Reg16: {
        uint16_t v;
        if (!Get16(e.area, e.number, v)) return false;
        value = v;
        return true;
    }
    case Form::Reg32: {
        // Counters come first, because a DRC in their range is one value and not two registers.
        // Otherwise two neighbours are joined: D100 = 0x1234 and D101 = 0xABCD make DD100
        // 0xABCD1234. DRC199 in "default" fails, as there is no RC200 to supply its high word.
        if (IsCounter32(e.area, e.number)) return GetCounter(e.number, value);
        uint16_t lo, hi;
        if (!Get16(e.area, e.number, lo) || !Get16(e.area, e.number + 1, hi)) return false;
        value = uint32_t(lo) | (uint32_t(hi) << 16);
        return true;
    }
    }
    return false;
}

bool StationMemory::Set(const Element &e, uint32_t value) {
    // Checking the whole element first keeps a refused write from leaving half of itself behind.
    // DD4095 in "default" would otherwise change D4095 before D4096 turned out to be missing.
    if (!Exists(e)) return false;
    switch (e.form) {
    case Form::Point:
        return SetPoint(e.area, e.number, value != 0);
    case Form::View16:
    case Form::View32: {
        const int width = ElementBits(e);
        auto &b = bits[PointIndex(e.area)];
        for (int i = 0; i < width; ++i)
            b[size_t(e.number + i)] = (value >> i) & 1u;
        return true;
    }
    case Form::Reg16:
        // Bits above 16 are dropped without an error, so 65537 would store 1; a caller that wants
        // this refused has to check the value beforehand.
        return Set16(e.area, e.number, uint16_t(value));
    case Form::Reg32:
        if (IsCounter32(e.area, e.number)) return SetCounter(e.number, value);
        return Set16(e.area, e.number, uint16_t(value)) && Set16(e.area, e.number + 1, uint16_t(value >> 16));
    }
    return false;
}

// Steps by what the element occupies: WX0 to WX16, DD100 to DD102, but DRC200 to DRC201, since a
// counter is a single number. The result may lie outside the profile, which shows at the next Get
// or Set.
Element StationMemory::Next(const Element &e) const {
    Element n = e;
    switch (e.form) {
    case Form::Point:
    case Form::Reg16:
        n.number += 1;
        break;
    case Form::View16:
        n.number += 16;
        break;
    case Form::View32:
        n.number += 32;
        break;
    case Form::Reg32:
        n.number += IsCounter32(e.area, e.number) ? 1 : 2;
        break;
    }
    return n;
}

// A point gives 0, as it fills no word of its own, so callers must treat points separately before
// dividing by this.
int StationMemory::Words(const Element &e) {
    switch (e.form) {
    case Form::Point:
        return 0;
    case Form::View16:
    case Form::Reg16:
        return 1;
    case Form::View32:
    case Form::Reg32:
        return 2;
    }
    return 0;
}

} // namespace fbsim
