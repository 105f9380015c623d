// Where PLC elements appear in the Modbus address spaces.
//
// Coils (function codes 1, 5, 15) and discrete inputs (2) are one table of
// points; holding registers (3, 6, 16) and input registers (4) are one table
// of 16-bit registers. Each range maps consecutive wire addresses onto
// consecutive elements of one area; a 32-bit counter (DRC) takes two
// registers, its low word at the lower address.
#ifndef FBGATE_MAPPING_H
#define FBGATE_MAPPING_H

#include "fatekfb.h"

#include <QString>
#include <QVector>

namespace fbgate {

enum class Space { Bits, Registers };

struct MapRange {
    Space space = Space::Registers;
    int address = 0; // first wire address (0-based: reference 40001 is address 0)
    int count = 0;   // wire units: points, or registers (two per DRC counter)
    int area = AreaD;
    int first = 0; // first element (DRC: the counter number, 200 on)
    bool writable = true;
    bool builtIn = false; // from the default table

    int End() const { return address + count; }
    // Wire units one element takes: 2 for a 32-bit counter, else 1.
    int UnitsPerElement() const { return area == AreaDRC ? 2 : 1; }
};

// The part of one range that a request touches.
struct Segment {
    MapRange range;
    int offset = 0; // wire units from the range's first address
    int count = 0;  // wire units

    // Elements the segment touches, whole counters for DRC.
    int FirstElement() const { return range.first + offset / range.UnitsPerElement(); }
    int ElementCount() const {
        const int u = range.UnitsPerElement();
        return (offset + count - 1) / u - offset / u + 1;
    }
};

class Mapping {
public:
    // The table of an FBs unit's own Modbus slave port.
    static Mapping Default();

    // Adds a range. A range that overlaps built-in ones in its space takes
    // their place (the built-in ranges it touches go); one that overlaps
    // another added range is refused with a message in *error.
    bool Add(const MapRange &range, QString *error);
    // Drops every built-in range.
    void ClearBuiltIn();

    // The segments covering quantity units from address, in order; false
    // when any address in between is not mapped.
    bool Resolve(Space space, int address, int quantity, QVector<Segment> *segments) const;

    const QVector<MapRange> &Ranges() const { return ranges_; }

private:
    QVector<MapRange> ranges_; // kept sorted by space, then address
};

// "coil", "discrete input", ... for messages.
QString SpaceName(Space space);
// Five-digit reference of a wire address as SCADA tools show it (00001,
// 40001); six digits once the address needs them.
QString Reference(Space space, int address);

} // namespace fbgate

#endif
