// fbsim keeps its own facts about an FBs main unit (its "default" profile
// and its element names); the driver keeps its own in the area table. The
// two are written from the same public facts but independently, so this
// test sets them side by side: where they agree it holds them together,
// and where they differ on purpose it names the difference, so that a
// change on either side shows up here.
#include "area_ranges.h"
#include "memory.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

std::string Text(const std::vector<fbsim::Range> &ranges) {
    std::string s;
    for (const fbsim::Range &r : ranges)
        s += (s.empty() ? "" : " ") + std::to_string(r.first) + "-" + std::to_string(r.last);
    return s;
}

std::vector<fbsim::Range> DriverRanges(int area) {
    std::vector<fbsim::Range> out;
    for (const arearanges::NumberRange &r : arearanges::OnUnit(area))
        out.push_back({static_cast<int>(r.first), static_cast<int>(r.second)});
    return out;
}

// fbsim's name entry for a prefix in the form given, or null.
const fbsim::NameInfo *SimName(const char *prefix, fbsim::Form form) {
    for (const fbsim::NameInfo &n : fbsim::NameTable())
        if (n.form == form && std::string(n.prefix) == prefix) return &n;
    return nullptr;
}

fbsim::Form ElementForm(int area) {
    switch (fatek::Area(area).kind) {
    case fatek::AreaKind::Points:
        return fbsim::Form::Point;
    case fatek::AreaKind::Registers:
        return fbsim::Form::Reg16;
    case fatek::AreaKind::Counters:
        break;
    }
    return fbsim::Form::Reg32;
}

// fbsim's element numbers of the area of the same name.
std::vector<fbsim::Range> SimRanges(const fbsim::Profile &p, fbsim::Area area, fbsim::Form form) {
    if (form == fbsim::Form::Reg32) return {{p.counterFirst, p.counterLast}};
    if (fbsim::IsPointArea(area)) return {{0, p.points[fbsim::PointIndex(area)] - 1}};
    return p.registers[fbsim::RegisterIndex(area)];
}

TEST(SimProfile, NamesAndDigitsAgreeWithTheAreaTable) {
    for (int a = 0; a < AreaTypeCount; ++a) {
        const fatek::AreaRow &row = fatek::Area(a);
        SCOPED_TRACE(row.name);
        const fbsim::NameInfo *element = SimName(row.name, ElementForm(a));
        ASSERT_NE(element, nullptr) << "fbsim has no element name " << row.name;
        EXPECT_EQ(element->digits, row.digits);
        if (row.wordView[0] != '\0') {
            const fbsim::NameInfo *view = SimName(row.wordView, fbsim::Form::View16);
            ASSERT_NE(view, nullptr) << "fbsim has no word view " << row.wordView;
            EXPECT_EQ(view->area, element->area);
            EXPECT_EQ(view->digits, row.digits);
        }
    }
}

TEST(SimProfile, UnitRangesAgreeWithTheAreaTableButWhereNamed) {
    // Where the two differ: F's size differs between units, and the
    // driver's table keeps the image's F0-F9999 where fbsim models a unit
    // with F0-F8191.
    const std::vector<std::string> known = {"F: driver 0-9999, fbsim 0-8191"};
    fbsim::Profile unit;
    ASSERT_TRUE(fbsim::Profile::ByName("default", unit));
    std::vector<std::string> differ;
    for (int a = 0; a < AreaTypeCount; ++a) {
        const fatek::AreaRow &row = fatek::Area(a);
        const fbsim::NameInfo *element = SimName(row.name, ElementForm(a));
        ASSERT_NE(element, nullptr) << row.name;
        const std::string driver = Text(DriverRanges(a));
        const std::string sim = Text(SimRanges(unit, element->area, element->form));
        if (driver != sim) differ.push_back(std::string(row.name) + ": driver " + driver + ", fbsim " + sim);
    }
    EXPECT_EQ(differ, known);
}

} // namespace
