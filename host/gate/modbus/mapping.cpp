#include "host/gate/modbus/mapping.h"

#include "host/gate/core/gateway.h"

#include "protocol/areas.h"

#include <algorithm>

namespace fbgate {
namespace {

struct BuiltIn {
    Space space;
    int address;
    int elements;
    FatekAreaType area;
    int first;
};

// Points in the coil table, registers in the holding-register table, at
// the addresses an FBs main unit's Modbus slave port uses. Inputs and timer and
// counter contacts cannot be written over the Fatek link. The point areas,
// R's first region, RT, RC and the counters are as large as the PLC's; R's
// second region and D are cut where the next block's addresses begin.
constexpr int Unit(FatekAreaType area) {
    return fatek::Area(area).plcElements;
}
constexpr int kFirstCounter = fatek::Area(AreaDRC).firstNumber;
const BuiltIn kDefaultTable[] = {
    {Space::Bits, 0, Unit(AreaY), AreaY, 0},
    {Space::Bits, 1000, Unit(AreaX), AreaX, 0},
    {Space::Bits, 2000, Unit(AreaM), AreaM, 0},
    {Space::Bits, 6000, Unit(AreaS), AreaS, 0},
    {Space::Bits, 9000, Unit(AreaT), AreaT, 0},
    {Space::Bits, 9500, Unit(AreaC), AreaC, 0},
    {Space::Registers, 0, fatek::Area(AreaR).gapFirst, AreaR, 0},
    {Space::Registers, 5000, 999, AreaR, fatek::Area(AreaR).gapEnd},
    {Space::Registers, 6000, 2999, AreaD, 0},
    {Space::Registers, 9000, Unit(AreaRT), AreaRT, 0},
    {Space::Registers, 9500, Unit(AreaRC), AreaRC, 0},
    {Space::Registers, 9700, Unit(AreaDRC), AreaDRC, kFirstCounter},
};

bool Before(const MapRange &a, const MapRange &b) {
    if (a.space != b.space) return a.space == Space::Bits;
    return a.address < b.address;
}

bool Overlap(const MapRange &a, const MapRange &b) {
    return a.space == b.space && a.address < b.End() && b.address < a.End();
}

} // namespace

QString SpaceName(Space space) {
    return space == Space::Bits ? "coil" : "register";
}

QString Reference(Space space, int address) {
    const int digits = address + 1 > 9999 ? 6 : 5;
    const int base = space == Space::Bits ? 0 : (digits == 6 ? 400000 : 40000);
    return QString("%1").arg(base + address + 1, digits, 10, QChar('0'));
}

Mapping Mapping::Default() {
    Mapping m;
    for (const BuiltIn &b : kDefaultTable) {
        MapRange r;
        r.space = b.space;
        r.address = b.address;
        r.area = b.area;
        r.first = b.first;
        r.count = b.elements * r.UnitsPerElement();
        r.writable = WritableArea(b.area);
        r.builtIn = true;
        m.ranges_.append(r);
    }
    std::sort(m.ranges_.begin(), m.ranges_.end(), Before);
    return m;
}

bool Mapping::Add(const MapRange &range, QString *error) {
    if (range.count < 1 || range.address < 0 || range.End() > 65536) {
        *error = QString("%1 addresses %2 to %3 do not fit 0 to 65535")
                     .arg(SpaceName(range.space))
                     .arg(range.address)
                     .arg(range.End() - 1);
        return false;
    }
    for (const MapRange &r : ranges_) {
        if (!r.builtIn && Overlap(r, range)) {
            *error = QString("%1 addresses %2 to %3 overlap another range (%4 to %5)")
                         .arg(SpaceName(range.space))
                         .arg(range.address)
                         .arg(range.End() - 1)
                         .arg(r.address)
                         .arg(r.End() - 1);
            return false;
        }
    }
    ranges_.erase(std::remove_if(ranges_.begin(), ranges_.end(),
                                 [&](const MapRange &r) { return r.builtIn && Overlap(r, range); }),
                  ranges_.end());
    MapRange added = range;
    added.builtIn = false;
    ranges_.append(added);
    std::sort(ranges_.begin(), ranges_.end(), Before);
    return true;
}

void Mapping::ClearBuiltIn() {
    ranges_.erase(std::remove_if(ranges_.begin(), ranges_.end(), [](const MapRange &r) { return r.builtIn; }),
                  ranges_.end());
}

bool Mapping::Resolve(Space space, int address, int quantity, QVector<Segment> *segments) const {
    segments->clear();
    int at = address;
    const int end = address + quantity;
    for (const MapRange &r : ranges_) {
        if (at >= end) break;
        if (r.space != space || r.End() <= at) continue;
        if (r.address > at) return false; // a gap before this range
        Segment s;
        s.range = r;
        s.offset = at - r.address;
        s.count = std::min(end, r.End()) - at;
        segments->append(s);
        at += s.count;
    }
    return at >= end;
}

} // namespace fbgate
