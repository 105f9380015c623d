// The stores of the register image, sized from the area table: nothing
// outside them is planned, stored or served.
#ifndef FATEKFB_IMAGE_AREAS_H
#define FATEKFB_IMAGE_AREAS_H

#include "fatekfb.h"
#include "protocol/areas.h"

#include <climits>

namespace fatek {

constexpr int kBitAreaCount = AreaC - AreaX + 1;
constexpr int kBitAreaPoints = Area(AreaX).imageElements; // 20000
constexpr int kBitAreaWords = kBitAreaPoints / 16;        // 1250
constexpr int kWordAreaCount = AreaF - AreaR + 1;
constexpr int kWordAreaRegisters = Area(AreaR).imageElements; // 10000
constexpr int kCounterCount = Area(AreaDRC).imageElements;    // DRC200..DRC257 as indexes 0..57

// The stores hold each area of a kind at the same size.
constexpr bool StoresHoldTheirAreas() {
    for (int a = 0; a < AreaTypeCount; ++a) {
        const int store = IsBitArea(a) ? kBitAreaPoints : IsWordArea(a) ? kWordAreaRegisters : kCounterCount;
        if (Area(a).imageElements != store) return false;
    }
    return kBitAreaPoints % 16 == 0;
}
static_assert(StoresHoldTheirAreas(), "one store size per kind of area");

// Elements of an area (points, registers or counters); 0 for an area type
// that names no store.
inline int AreaCapacity(int areaType) {
    if (IsBitArea(areaType)) return kBitAreaPoints;
    if (IsWordArea(areaType)) return kWordAreaRegisters;
    return areaType == AreaDRC ? kCounterCount : 0;
}

// Host units (points, registers, 16-bit counter halves) that fit in the
// area from `index` on: -1 when `index` lies outside a real area, INT_MAX
// for an area type that names no store.
inline int UnitsInArea(int areaType, int index) {
    const int capacity = AreaCapacity(areaType);
    return capacity == 0 ? INT_MAX : UnitsFrom(areaType, index, capacity);
}

} // namespace fatek

#endif
