// The element numbers the area table gives each area, as the tests that
// set it beside documents and beside fbsim write them.
#ifndef FATEKFB_TESTS_PROTOCOL_AREA_RANGES_H
#define FATEKFB_TESTS_PROTOCOL_AREA_RANGES_H

#include "protocol/areas.h"

#include <utility>
#include <vector>

namespace arearanges {

using NumberRange = std::pair<long, long>;

// Elements a frame may name on an FBs main unit, in PLC numbering.
inline std::vector<NumberRange> OnUnit(int area) {
    const fatek::AreaRow &row = fatek::Area(area);
    return {{row.firstNumber, row.firstNumber + row.unitElements - 1}};
}

// Elements the driver's image keeps, in PLC numbering.
inline std::vector<NumberRange> InImage(int area) {
    const fatek::AreaRow &row = fatek::Area(area);
    return {{row.firstNumber, row.firstNumber + row.imageElements - 1}};
}

} // namespace arearanges

#endif
