// The PLC element areas, one row per area type: how frames name their
// elements, how a reply carries them, how many the driver's image keeps and
// which of them an FBs main unit has. Every folder reads these rows; nothing
// else states an area's names or sizes.
#ifndef FATEKFB_PROTOCOL_AREAS_H
#define FATEKFB_PROTOCOL_AREAS_H

#include "fatekfb.h"

#include <climits>

namespace fatek {

// What an area's elements are: single points (read as 16-point words or 16
// contacts per unit), 16-bit registers, or 32-bit counters.
enum class AreaKind : uint8_t { Points, Registers, Counters };

struct AreaRow {
    char name[4];     // element name in frames and in PLC notation ("X", "RT", "DRC")
    char wordView[3]; // name of the 16-point word view a read uses ("WX"); "" for none
    uint8_t digits;   // decimal places of the element number in a frame
    AreaKind kind;
    bool contacts;      // read as 16 contact characters per unit ("44") instead of words
    bool writable;      // a value can be sent to the PLC
    uint8_t replyChars; // reply characters of one unit of a read: 4 per word, 16 contacts, 8 per counter
    int firstNumber;    // number of element index 0 in PLC notation (DRC200)
    int imageElements;  // elements the driver's image keeps
    int plcElements;    // one past the area's last element on an FBs main unit: no frame names one beyond
    int gapFirst;       // elements gapFirst .. gapEnd - 1 lie between two regions of the area
    int gapEnd;         // and the PLC has none of them (gapFirst == gapEnd: one region)
};

// Points X0-X255, Y0-Y255, M0-M2001, S0-S999, T0-T255, C0-C255 of the PLC;
// registers R0-R4167 and R5000-R8071, D0-D4095, RT0-RT255, RC0-RC199 (the
// 16-bit counters; RC200-RC255 are the 32-bit counters DRC200-DRC255). F
// differs between PLC models: it keeps the image's 0-9999. The image keeps 20000
// points per point area (1250 words), 10000 registers and 58 counters
// (DRC200-DRC257).
constexpr AreaRow kAreaRows[AreaTypeCount] = {
    {"X", "WX", 4, AreaKind::Points, false, false, 4, 0, 20000, 256, 0, 0},
    {"Y", "WY", 4, AreaKind::Points, false, true, 4, 0, 20000, 256, 0, 0},
    {"M", "WM", 4, AreaKind::Points, false, true, 4, 0, 20000, 2002, 0, 0},
    {"S", "WS", 4, AreaKind::Points, false, true, 4, 0, 20000, 1000, 0, 0},
    {"T", "", 4, AreaKind::Points, true, false, 16, 0, 20000, 256, 0, 0},
    {"C", "", 4, AreaKind::Points, true, false, 16, 0, 20000, 256, 0, 0},
    {"R", "", 5, AreaKind::Registers, false, true, 4, 0, 10000, 8072, 4168, 5000},
    {"D", "", 5, AreaKind::Registers, false, true, 4, 0, 10000, 4096, 0, 0},
    {"RT", "", 4, AreaKind::Registers, false, true, 4, 0, 10000, 256, 0, 0},
    {"RC", "", 4, AreaKind::Registers, false, true, 4, 0, 10000, 200, 0, 0},
    {"F", "", 5, AreaKind::Registers, false, true, 4, 0, 10000, 10000, 0, 0},
    {"DRC", "", 4, AreaKind::Counters, false, true, 8, 200, 58, 56, 0, 0},
};

constexpr bool IsAreaType(int areaType) {
    return areaType >= 0 && areaType < AreaTypeCount;
}
constexpr const AreaRow &Area(int areaType) {
    return kAreaRows[areaType];
}
// The kinds lie in runs of area type codes: points X to C, registers R to
// F, then the counters (checked against the rows below).
constexpr bool IsBitArea(int a) {
    return a >= AreaX && a <= AreaC;
}
constexpr bool IsWordArea(int a) {
    return a >= AreaR && a <= AreaF;
}
constexpr bool KindsLieInRuns() {
    for (int a = 0; a < AreaTypeCount; ++a) {
        const AreaKind k = kAreaRows[a].kind;
        if ((k == AreaKind::Points) != IsBitArea(a) || (k == AreaKind::Registers) != IsWordArea(a))
            return false;
    }
    return kAreaRows[AreaDRC].kind == AreaKind::Counters;
}
static_assert(KindsLieInRuns(), "area kinds by type code");

// Every element a frame may name has its place in the image, and a gap
// lies inside the area, between two regions of it.
constexpr bool PlcAreasFitTheImage() {
    for (const AreaRow &r : kAreaRows) {
        if (r.plcElements > r.imageElements) return false;
        if (r.gapFirst > r.gapEnd ||
            (r.gapFirst < r.gapEnd && (r.gapFirst <= 0 || r.gapEnd >= r.plcElements)))
            return false;
    }
    return true;
}
static_assert(PlcAreasFitTheImage(), "the PLC's areas fit the image");

// Stations a frame can address (one byte on the wire).
constexpr int kLastStation = 255;
// Stations that answer: 0 is a broadcast that no station answers, and 255
// names no station.
constexpr int kFirstAnsweringStation = 1;
constexpr int kLastAnsweringStation = 254;
inline bool IsStation(int station) {
    return station >= 0 && station <= kLastStation;
}

// Elements of the area on the PLC; 0 for an area type that names none.
inline int PlcAreaElements(int areaType) {
    return IsAreaType(areaType) ? kAreaRows[areaType].plcElements : 0;
}

// Host units (points, registers, 16-bit counter halves) of `elements`
// elements from `index` on: -1 when `index` lies outside them.
inline int UnitsFrom(int areaType, int index, int elements) {
    if (index < 0 || index >= elements) return -1;
    const int left = elements - index;
    return areaType == AreaDRC ? 2 * left : left;
}

// Host units the PLC holds from `index` on, up to the end of the region
// `index` lies in: -1 when `index` lies outside the area or in its gap,
// INT_MAX for an area type that names no area.
inline int UnitsOnPlc(int areaType, int index) {
    if (!IsAreaType(areaType)) return INT_MAX;
    const AreaRow &r = kAreaRows[areaType];
    if (index >= r.gapFirst && index < r.gapEnd) return -1;
    return UnitsFrom(areaType, index, index < r.gapFirst ? r.gapFirst : r.plcElements);
}

// The region of the PLC's area that element `index` lies in: 0 before the
// gap (and for an area of one region), 1 after it.
inline int PlcRegion(int areaType, int index) {
    return IsAreaType(areaType) && kAreaRows[areaType].gapFirst < kAreaRows[areaType].gapEnd &&
                   index >= kAreaRows[areaType].gapEnd
               ? 1
               : 0;
}

// A point read names 16 points per unit of its count from its start (a word
// view, or 16 contacts). WordReadOnPlc fits such a read of `words` units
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
inline WordRead WordReadOnPlc(int start, int words, int points) {
    if (start + 16LL * words <= points) return WordRead{start, words, -1};
    if (16LL * words <= points) return WordRead{points - 16 * words, words, -1};
    const int whole = (points - start) / 16;
    if (whole <= 0) return WordRead{points - 16, 1, -1};
    return WordRead{start, whole, start + 16 * whole < points ? points - 16 : -1};
}

} // namespace fatek

#endif
