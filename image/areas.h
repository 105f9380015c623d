// Sizes of the PLC element areas the driver keeps: nothing outside them is
// planned, stored or served.
#ifndef FATEKFB_IMAGE_AREAS_H
#define FATEKFB_IMAGE_AREAS_H

#include "fatekfb.h"
#include "protocol/unit_areas.h"

#include <climits>

namespace fatek {

constexpr int kBitAreaCount = 6;
constexpr int kBitAreaWords = 1250;
constexpr int kBitAreaPoints = kBitAreaWords * 16; // 20000
constexpr int kWordAreaCount = 5;
constexpr int kWordAreaRegisters = 10000;
constexpr int kCounterCount = 58; // DRC200..DRC257 as indexes 0..57

// Every element a frame may name has its place in the image.
constexpr bool UnitAreasFitTheImage() {
    for (int a = 0; a < AreaTypeCount; ++a) {
        const int capacity = a <= AreaC ? kBitAreaPoints : a <= AreaF ? kWordAreaRegisters : kCounterCount;
        if (kUnitAreaElements[a] > capacity) return false;
    }
    return true;
}
static_assert(UnitAreasFitTheImage(), "the unit's areas fit the image");

inline bool IsBitArea(int a) {
    return a >= AreaX && a <= AreaC;
}
inline bool IsWordArea(int a) {
    return a >= AreaR && a <= AreaF;
}

// Elements of an area (points, registers or counters); 0 for an area type
// that names no store.
inline int AreaCapacity(int areaType) {
    if (IsBitArea(areaType)) return kBitAreaPoints;
    if (IsWordArea(areaType)) return kWordAreaRegisters;
    if (areaType == AreaDRC) return kCounterCount;
    return 0;
}

// Host units (points, registers, 16-bit counter halves) that fit in the
// area from `index` on: -1 when `index` lies outside a real area, INT_MAX
// for an area type that names no store.
inline int UnitsInArea(int areaType, int index) {
    const int capacity = AreaCapacity(areaType);
    if (capacity == 0) return INT_MAX;
    if (index < 0 || index >= capacity) return -1;
    const int left = capacity - index;
    return areaType == AreaDRC ? 2 * left : left;
}

} // namespace fatek

#endif
