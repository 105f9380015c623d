// docs/FBSIM.md's table of the default profile holds the profile's ranges.
#include "../support/doc_tables.h"
#include "memory.h"

#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <string>

namespace {

using fbsim::Area;

// Compares the default profile in code with the table under "### Profiles" in docs/FBSIM.md. The
// profile is first turned into a map from area name to number ranges; then each table row is split
// into names and ranges, and both sides are compared as text made by the same function.
TEST(ProfileDocs, DefaultProfileTableGivesTheProfilesRanges) {
    fbsim::Profile p;
    ASSERT_TRUE(fbsim::Profile::ByName("default", p));
    // What the profile holds, by the names the table uses.
    std::map<std::string, std::vector<doctables::NumberRange>> profile;
    const std::pair<const char *, Area> points[] = {{"X", Area::X}, {"Y", Area::Y}, {"M", Area::M},
                                                    {"S", Area::S}, {"T", Area::T}, {"C", Area::C}};
    // The profile holds a count of points while the table gives first and last number, hence the
    // minus one: 256 points would be 0 to 255.
    for (const auto &n : points)
        profile[n.first] = {{0, p.points[fbsim::PointIndex(n.second)] - 1}};
    const std::pair<const char *, Area> registers[] = {
        {"R", Area::R}, {"D", Area::D}, {"F", Area::F}, {"RT", Area::RT}, {"RC", Area::RC}};
    // A register area may consist of several ranges, so each is appended in the profile's order.
    for (const auto &n : registers)
        for (const fbsim::Range &r : p.registers[fbsim::RegisterIndex(n.second)])
            profile[n.first].push_back({r.first, r.last});
    profile["DRC"] = {{p.counterFirst, p.counterLast}};

    const std::vector<doctables::Row> rows = doctables::TableAfter("docs/FBSIM.md", "### Profiles");
    ASSERT_FALSE(rows.empty()) << "no table under \"### Profiles\" in docs/FBSIM.md";
    std::map<std::string, int> seen;
    static const std::regex name("\\b([A-Z]+)\\b");
    for (const doctables::Row &row : rows) {
        ASSERT_EQ(row.size(), 2u) << row[0];
        // "T, C (contacts)", "RC (16-bit)": the names before any note.
        const std::string names = row[0].substr(0, row[0].find('('));
        for (std::sregex_iterator it(names.begin(), names.end(), name), end; it != end; ++it) {
            const std::string n = (*it)[1];
            ASSERT_TRUE(profile.count(n)) << "unknown area " << n << " in docs/FBSIM.md";
            ++seen[n];
            EXPECT_EQ(doctables::RangesText(doctables::Ranges(row[1])), doctables::RangesText(profile[n]))
                << n << " in docs/FBSIM.md";
        }
    }
    // Asking seen for a name the table lacks yields 0, so an area left out fails here just as one
    // listed twice does.
    for (const auto &entry : profile)
        EXPECT_EQ(seen[entry.first], 1) << entry.first << " rows in docs/FBSIM.md";
}

} // namespace
