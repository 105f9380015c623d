// The default Modbus mapping and ranges added to it, against the table of
// an FBs unit's Modbus slave port written out by hand.
#include "host/core/tags.h"
#include "host/gate/modbus/mapping.h"
#include "tests/support/doc_tables.h"

#include <gtest/gtest.h>

using fbgate::Mapping;
using fbgate::MapRange;
using fbgate::Segment;
using fbgate::Space;

namespace {

// The parts of a resolved Segment that the tables here compare, as plain numbers.
struct Piece {
    int area;
    int firstElement;
    int elements;
};

// Resolves a range of wire addresses and flattens the segments into pieces, in the order Resolve
// gave them. The caller has to look at mapped first, since the pieces mean something only when it
// is true.
QVector<Piece> Pieces(const Mapping &m, Space space, int address, int quantity, bool *mapped) {
    QVector<Segment> segments;
    *mapped = m.Resolve(space, address, quantity, &segments);
    QVector<Piece> out;
    for (const Segment &s : segments)
        out.append(Piece{s.range.area, s.FirstElement(), s.ElementCount()});
    return out;
}

// The cases sit on both sides of each range's end. One address outside the mapping fails the whole
// request: bits 255 and 256 are refused although Y255 alone is mapped. A request may also cross
// from one area into the next: registers 9698 to 9701 are RC198, RC199 and both words of DRC200,
// so four registers become two pieces, the second with a single element.
TEST(GateMapping, DefaultTable) {
    const Mapping m = Mapping::Default();
    const struct {
        Space space;
        int address, quantity;
        bool mapped;
        QVector<Piece> pieces;
    } cases[] = {
        {Space::Bits, 0, 256, true, {{AreaY, 0, 256}}},
        {Space::Bits, 255, 2, false, {}},
        {Space::Bits, 1000, 1, true, {{AreaX, 0, 1}}},
        {Space::Bits, 1255, 1, true, {{AreaX, 255, 1}}},
        {Space::Bits, 2000, 2002, true, {{AreaM, 0, 2002}}},
        {Space::Bits, 4002, 1, false, {}},
        {Space::Bits, 6999, 1, true, {{AreaS, 999, 1}}},
        {Space::Bits, 9000, 3, true, {{AreaT, 0, 3}}},
        {Space::Bits, 9755, 1, true, {{AreaC, 255, 1}}},
        {Space::Bits, 9756, 1, false, {}},
        {Space::Registers, 0, 1, true, {{AreaR, 0, 1}}},
        {Space::Registers, 4167, 1, true, {{AreaR, 4167, 1}}},
        {Space::Registers, 4168, 1, false, {}},
        {Space::Registers, 5000, 2, true, {{AreaR, 5000, 2}}},
        {Space::Registers, 5998, 1, true, {{AreaR, 5998, 1}}},
        {Space::Registers, 5999, 1, false, {}},
        {Space::Registers, 6000, 125, true, {{AreaD, 0, 125}}},
        {Space::Registers, 8998, 1, true, {{AreaD, 2998, 1}}},
        {Space::Registers, 8999, 1, false, {}},
        {Space::Registers, 9255, 1, true, {{AreaRT, 255, 1}}},
        {Space::Registers, 9698, 4, true, {{AreaRC, 198, 2}, {AreaDRC, 200, 1}}},
        // Registers 9701 and 9702: the high word of DRC200, the low of DRC201.
        {Space::Registers, 9701, 2, true, {{AreaDRC, 200, 2}}},
        {Space::Registers, 9811, 1, true, {{AreaDRC, 255, 1}}},
        {Space::Registers, 9812, 1, false, {}},
    };
    for (const auto &c : cases) {
        bool mapped = false;
        const QVector<Piece> got = Pieces(m, c.space, c.address, c.quantity, &mapped);
        EXPECT_EQ(mapped, c.mapped) << c.address << "+" << c.quantity;
        // For a refused range the return value is the whole result, so its pieces are not
        // compared.
        if (!c.mapped) continue;
        // The sizes have to agree before the loop, which indexes both lists with the same i.
        ASSERT_EQ(got.size(), c.pieces.size()) << c.address;
        for (int i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].area, c.pieces[i].area) << c.address;
            EXPECT_EQ(got[i].firstElement, c.pieces[i].firstElement) << c.address;
            EXPECT_EQ(got[i].elements, c.pieces[i].elements) << c.address;
        }
    }
}

// Inputs and the timer and counter contacts can be read but not written. The registers behind
// timers and counters, RT, RC and DRC, are in the writable group along with Y, M, S, R and D.
TEST(GateMapping, WritableRanges) {
    const Mapping m = Mapping::Default();
    for (const MapRange &r : m.Ranges()) {
        const bool readOnly = r.area == AreaX || r.area == AreaT || r.area == AreaC;
        EXPECT_EQ(r.writable, !readOnly) << fbgate::Reference(r.space, r.address).toStdString();
    }
}

// A range added by hand wins over a built-in one, which is dropped whole and not cut to what is
// left of it. Two added ranges do not displace each other: the second is refused. The same r is
// used throughout, so its count of 10 holds for each attempt.
TEST(GateMapping, AddedRangesMoveTheDefaultOnes) {
    Mapping m = Mapping::Default();
    QString error;
    MapRange r;
    r.space = Space::Registers;
    r.address = 6000;
    r.count = 10;
    r.area = AreaD;
    r.first = 3000;
    ASSERT_TRUE(m.Add(r, &error)) << error.toStdString();
    bool mapped = false;
    // The default D range it touched is gone, the rest stays.
    QVector<Piece> got = Pieces(m, Space::Registers, 6000, 10, &mapped);
    // The first piece is read next, so an unmapped range has to end the test here.
    ASSERT_TRUE(mapped);
    EXPECT_EQ(got[0].firstElement, 3000);
    // Register 6010 lies just past the added 6000 to 6009. It was D10 by default and is now
    // unmapped, because the built-in D range went as a whole.
    Pieces(m, Space::Registers, 6010, 1, &mapped);
    EXPECT_FALSE(mapped);
    Pieces(m, Space::Registers, 9000, 1, &mapped);
    EXPECT_TRUE(mapped);
    // 6005 to 6014 meets the added 6000 to 6009.
    r.address = 6005;
    EXPECT_FALSE(m.Add(r, &error));
    EXPECT_TRUE(error.contains("overlap")) << error.toStdString();
    // Ten registers from 65530 would end at 65539, past 65535, the last address a 16-bit field can
    // hold.
    r.address = 65530;
    EXPECT_FALSE(m.Add(r, &error));
    // One range left also shows that the two refused additions were not stored.
    m.ClearBuiltIn();
    EXPECT_EQ(m.Ranges().size(), 1);
}

// The reference is a table digit, 0 for bits or 4 for registers, followed by the wire address plus
// one, padded to at least four digits. Address 9811 gives 49812, and 20000 needs five digits and
// gives 420001.
TEST(GateMapping, References) {
    EXPECT_EQ(fbgate::Reference(Space::Bits, 0), "00001");
    EXPECT_EQ(fbgate::Reference(Space::Bits, 2000), "02001");
    EXPECT_EQ(fbgate::Reference(Space::Registers, 0), "40001");
    EXPECT_EQ(fbgate::Reference(Space::Registers, 9811), "49812");
    EXPECT_EQ(fbgate::Reference(Space::Registers, 20000), "420001");
}

// docs/FBGATE.md's table of the default mapping gives every built-in range
// as the table in the code has it: references, wire addresses, elements
// and whether they are written.
TEST(GateMapping, DocumentedTableIsTheDefaultOne) {
    const std::vector<doctables::Row> rows =
        doctables::TableAfter("docs/FBGATE.md", "## Default Modbus mapping");
    const Mapping m = Mapping::Default();
    // Rows and ranges are paired by position, so the document has to list them in the order of
    // Ranges() and in the same number.
    ASSERT_EQ(rows.size(), static_cast<size_t>(m.Ranges().size())) << "rows of the table in docs/FBGATE.md";
    for (int i = 0; i < m.Ranges().size(); ++i) {
        const MapRange &r = m.Ranges()[i];
        const doctables::Row &row = rows[static_cast<size_t>(i)];
        ASSERT_EQ(row.size(), 4u);
        // A range counts registers or bits while the document names elements. For DRC, 112
        // registers at two per element are 56 elements, so the last is 200 + 56 - 1 = DRC255.
        const int lastElement = r.first + r.count / r.UnitsPerElement() - 1;
        const std::string name = fbhost::AreaName(r.area);
        // End() is one past the last address, hence the 1 taken off before it is shown.
        EXPECT_EQ(row[0],
                  (fbgate::Reference(r.space, r.address) + "-" + fbgate::Reference(r.space, r.End() - 1))
                      .toStdString());
        EXPECT_EQ(row[1], std::to_string(r.address) + "-" + std::to_string(r.End() - 1));
        // Only the text before the first space or comma is compared, so a cell may go on with a
        // remark. Without either, find_first_of gives npos and substr keeps the whole cell.
        EXPECT_EQ(row[2].substr(0, row[2].find_first_of(" ,")),
                  name + std::to_string(r.first) + "-" + name + std::to_string(lastElement));
        EXPECT_EQ(row[3].substr(0, row[3].find_first_of(" ,")), r.writable ? "yes" : "no") << row[2];
    }
}

} // namespace
