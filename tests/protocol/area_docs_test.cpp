// The documents' tables of element areas hold the area table's figures.
#include "area_ranges.h"
#include "support/doc_tables.h"

#include <gtest/gtest.h>
#include <regex>
#include <string>

namespace {

// docs/api/README.md, "Element areas": one row per group of area types,
// each named as `AreaX`, with the image's range and the unit's.
TEST(AreaDocs, ApiIndexGivesTheTablesRanges) {
    const std::vector<doctables::Row> rows = doctables::TableAfter("docs/api/README.md", "## Element areas");
    ASSERT_FALSE(rows.empty()) << "no table under \"## Element areas\" in docs/api/README.md";
    int seen[AreaTypeCount] = {};
    static const std::regex name("`Area([A-Z]+)`");
    for (const doctables::Row &row : rows) {
        ASSERT_EQ(row.size(), 4u) << row[0];
        const std::string &names = row[0];
        for (std::sregex_iterator it(names.begin(), names.end(), name), end; it != end; ++it) {
            int area = -1;
            for (int a = 0; a < AreaTypeCount; ++a)
                if ((*it)[1] == fatek::Area(a).name) area = a;
            ASSERT_GE(area, 0) << "unknown area " << (*it)[0];
            ++seen[area];
            SCOPED_TRACE(fatek::Area(area).name);
            EXPECT_EQ(doctables::RangesText(doctables::Ranges(row[2])),
                      doctables::RangesText(arearanges::InImage(area)))
                << "register image column";
            EXPECT_EQ(doctables::RangesText(doctables::Ranges(row[3])),
                      doctables::RangesText(arearanges::OnUnit(area)))
                << "unit column";
        }
    }
    for (int a = 0; a < AreaTypeCount; ++a)
        EXPECT_EQ(seen[a], 1) << fatek::Area(a).name << " rows in docs/api/README.md";
}

} // namespace
