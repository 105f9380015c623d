// The element areas of an FBs main unit, as far as the driver plans frames
// for them: a frame the driver builds from the host's variables, one-shot
// reads or value writes never names an element outside these ranges, since
// the unit refuses such a request ("A", illegal address). The register image
// is larger (image/areas.h); these ranges bound the wire only.
#ifndef FATEKFB_PROTOCOL_UNIT_AREAS_H
#define FATEKFB_PROTOCOL_UNIT_AREAS_H

#include "fatekfb.h"

#include <climits>

namespace fatek {

// Elements of each area on the unit, by area type: points X0-X255, Y0-Y255,
// M0-M2001, S0-S999, T0-T255, C0-C255; registers R, D, RT, RC, F 0-9999;
// counters DRC200-DRC255 (indexes 0-55).
constexpr int kUnitAreaElements[AreaTypeCount] = {256,   256,   2002,  1000,  256,   256,
                                                  10000, 10000, 10000, 10000, 10000, 56};

// Stations a frame can address (one byte on the wire).
constexpr int kLastStation = 255;
inline bool IsStation(int station) {
    return station >= 0 && station <= kLastStation;
}

// Elements of the area on the unit; 0 for an area type that names none.
inline int UnitAreaElements(int areaType) {
    return areaType >= 0 && areaType < AreaTypeCount ? kUnitAreaElements[areaType] : 0;
}

// Host units (points, registers, 16-bit counter halves) the unit holds from
// `index` on: -1 when `index` lies outside its area, INT_MAX for an area
// type that names no area.
inline int UnitsOnUnit(int areaType, int index) {
    const int elements = UnitAreaElements(areaType);
    if (elements == 0) return INT_MAX;
    if (index < 0 || index >= elements) return -1;
    const int left = elements - index;
    return areaType == AreaDRC ? 2 * left : left;
}

// A point read names 16 points per unit of its count from its start (a word
// view, or 16 contacts). WordReadOnUnit fits such a read of `words` units
// from `start` inside an area of `points` points: a read that would run
// past the last point starts earlier instead, so that it ends on the last
// point and still covers every point from `start`. When the read is longer
// than the area itself it is cut after its last whole word inside the area
// and `tailStart` gets the start of one more word that ends on the last
// point (-1 when none is needed).
struct WordRead {
    int start;
    int words;
    int tailStart;
};
inline WordRead WordReadOnUnit(int start, int words, int points) {
    if (start + 16LL * words <= points) return WordRead{start, words, -1};
    if (16LL * words <= points) return WordRead{points - 16 * words, words, -1};
    const int whole = (points - start) / 16;
    if (whole <= 0) return WordRead{points - 16, 1, -1};
    return WordRead{start, whole, start + 16 * whole < points ? points - 16 : -1};
}

} // namespace fatek

#endif
