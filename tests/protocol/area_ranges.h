// The element numbers the area table gives each area, as the tests that
// set it beside documents and beside fbsim write them.
#ifndef FATEKFB_TESTS_PROTOCOL_AREA_RANGES_H
#define FATEKFB_TESTS_PROTOCOL_AREA_RANGES_H

#include "protocol/areas.h"

#include <utility>
#include <vector>

namespace arearanges {

using NumberRange = std::pair<long, long>;

// Elements a frame may name on an FBs main unit, in PLC numbering: one
// region, or two around the area's gap.
inline std::vector<NumberRange> OnUnit(int area) {
    const fatek::AreaRow &row = fatek::Area(area);
    const long first = row.firstNumber, end = row.firstNumber + row.plcElements;
    if (row.gapFirst >= row.gapEnd) return {{first, end - 1}};
    return {{first, first + row.gapFirst - 1}, {first + row.gapEnd, end - 1}};
}

// Elements the driver's image keeps, in PLC numbering.
inline std::vector<NumberRange> InImage(int area) {
    const fatek::AreaRow &row = fatek::Area(area);
    return {{row.firstNumber, row.firstNumber + row.imageElements - 1}};
}

} // namespace arearanges

#endif
