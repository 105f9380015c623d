// The cyclic read planner: host variables into read blocks.
#include "lists/planner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <random>
#include <vector>

using namespace fatek;

namespace {

// Plans host variables into cyclic read blocks and compares the result with expected ones. Two
// tables drive this, one per station mode: with a default station, pieces are sorted and merged
// across gaps; with per-variable stations, host order is kept and repeated blocks are dropped.
// Single tests then check what the tables leave out, such as names, stable ordering and the
// remaining fields. The last part works without expected blocks: it computes which elements the
// variables need and which the blocks read, and checks coverage and limits over fixed and
// pseudo-random lists.
ReadVarItem Item(int area, const char *address, int count, int station = 0, const char *name = "") {
    ReadVarItem it;
    // The cast keeps one byte, so area and station have to be passed as 0 to 255; 256 would arrive
    // as 0. Unknown areas are therefore tested with values such as 12, 200 and 255.
    it.areaType = static_cast<uint8_t>(area);
    it.station = static_cast<uint8_t>(station);
    // The text is passed on unparsed, which lets rows hold "-3", "x" or "abc" and leaves their
    // treatment to the planner.
    it.addressText = QString::fromLatin1(address);
    it.nameText = QString::fromLatin1(name);
    it.count = count;
    return it;
}

// A helper of the same name exists in the one-shot tests with a different body. Both sit in
// unnamed namespaces, so they do not clash when the tests are linked together.
ListSettings Settings(int m, bool perVarStation, int defaultStation = 1) {
    ComInfo info{};
    info.maxUnitsPerFrame = m;
    info.perVarStation = perVarStation ? 1 : 0;
    info.defaultStation = defaultStation;
    info.forwardMode = FormatFatek;
    info.linkId = 6;
    return ListSettings::From(info);
}

// Area and station belong to the comparison here, because one plan can mix several of both.
struct Entry {
    int area;
    int start;
    int count;
    int station;
    bool operator==(const Entry &o) const {
        return area == o.area && start == o.start && count == o.count && station == o.station;
    }
};

std::ostream &operator<<(std::ostream &os, const Entry &e) {
    return os << "{area " << e.area << ", " << e.start << ", " << e.count << ", st " << e.station << "}";
}

// Keeps the planner's order, which the tables rely on: sorted by area and start in one mode, host
// order in the other.
std::vector<Entry> Entries(const std::vector<VarInfo> &planned) {
    std::vector<Entry> out;
    for (const VarInfo &v : planned)
        out.push_back({v.areaType, v.startIndex, v.count, v.station});
    return out;
}

// The station is the default station of the settings. It reaches the entries in default mode and
// must not appear in them with per-variable stations.
std::vector<Entry> Plan(const QList<ReadVarItem> &items, int m, bool perVarStation, int station = 1) {
    return Entries(PlanReadList(items, Settings(m, perVarStation, station)));
}

// One table row for either station mode; the mode itself is chosen by the suite that runs the row.
struct PlanCase {
    const char *what;
    int m;
    QList<ReadVarItem> items;
    // Expected blocks in the planned order; empty when the variables yield nothing to read.
    std::vector<Entry> entries;
};

// Shows the row's label in the test output in place of its variable list.
std::ostream &operator<<(std::ostream &os, const PlanCase &c) {
    return os << c.what;
}

// Default station (station 1 given to every block): merged blocks.
const PlanCase kDefaultCases[] = {
    {"D0, D5 x2, D40: gap read, span 41 opens a block",
     32,
     {Item(AreaD, "0", 1), Item(AreaD, "5", 2), Item(AreaD, "40", 1)},
     {{AreaD, 0, 7, 1}, {AreaD, 40, 1, 1}}},
    {"D0 and D31 fill one block", 32, {Item(AreaD, "0", 1), Item(AreaD, "31", 1)}, {{AreaD, 0, 32, 1}}},
    {"D0 and D32 need two",
     32,
     {Item(AreaD, "0", 1), Item(AreaD, "32", 1)},
     {{AreaD, 0, 1, 1}, {AreaD, 32, 1, 1}}},
    {"D10 x4 and D12 x4 overlap", 32, {Item(AreaD, "10", 4), Item(AreaD, "12", 4)}, {{AreaD, 10, 6, 1}}},
    {"D12 x2 inside D10 x10", 32, {Item(AreaD, "10", 10), Item(AreaD, "12", 2)}, {{AreaD, 10, 10, 1}}},
    {"D100 x70 split",
     32,
     {Item(AreaD, "100", 70)},
     {{AreaD, 100, 32, 1}, {AreaD, 132, 32, 1}, {AreaD, 164, 6, 1}}},
    {"same variable twice", 32, {Item(AreaD, "100", 4), Item(AreaD, "100", 4)}, {{AreaD, 100, 4, 1}}},
    {"host order is sorted",
     32,
     {Item(AreaD, "40", 1), Item(AreaD, "0", 1)},
     {{AreaD, 0, 1, 1}, {AreaD, 40, 1, 1}}},
    {"sorted then merged", 32, {Item(AreaR, "20", 1), Item(AreaR, "0", 1)}, {{AreaR, 0, 21, 1}}},
    {"M3, M20, M40",
     32,
     {Item(AreaM, "3", 1), Item(AreaM, "20", 1), Item(AreaM, "40", 1)},
     {{AreaM, 0, 2, 1}, {AreaM, 32, 1, 1}}},
    {"T0 x40 in contact pieces of 15", 32, {Item(AreaT, "0", 40)}, {{AreaT, 0, 2, 1}, {AreaT, 16, 2, 1}}},
    {"X3 inside X0 x32 keeps the block", 32, {Item(AreaX, "0", 32), Item(AreaX, "3", 1)}, {{AreaX, 0, 2, 1}}},
    {"same point twice", 32, {Item(AreaM, "5", 3), Item(AreaM, "5", 3)}, {{AreaM, 0, 1, 1}}},
    {"areas never share a block; area order",
     32,
     {Item(AreaD, "0", 1), Item(AreaR, "0", 1), Item(AreaDRC, "200", 2), Item(AreaM, "0", 1),
      Item(AreaX, "0", 1), Item(AreaF, "0", 1), Item(AreaC, "0", 1)},
     {{AreaX, 0, 1, 1},
      {AreaM, 0, 1, 1},
      {AreaC, 0, 1, 1},
      {AreaR, 0, 1, 1},
      {AreaD, 0, 1, 1},
      {AreaF, 0, 1, 1},
      {AreaDRC, 0, 2, 1}}},

    {"M31 joins M0: span / 16 + 1 words",
     32,
     {Item(AreaM, "0", 1), Item(AreaM, "31", 1)},
     {{AreaM, 0, 3, 1}}},
    {"M48 x16 opens a block of (offset + n) / 16 + 1 words",
     32,
     {Item(AreaM, "0", 1), Item(AreaM, "48", 16)},
     {{AreaM, 0, 1, 1}, {AreaM, 48, 2, 1}}},
    {"first piece of a block: words rounded up", 32, {Item(AreaM, "16", 16)}, {{AreaM, 16, 1, 1}}},

    {"m64: D0 and D40 share", 64, {Item(AreaD, "0", 1), Item(AreaD, "40", 1)}, {{AreaD, 0, 41, 1}}},
    {"m64: D0 and D63 fill one block", 64, {Item(AreaD, "0", 1), Item(AreaD, "63", 1)}, {{AreaD, 0, 64, 1}}},
    {"m64: D0 and D64 need two",
     64,
     {Item(AreaD, "0", 1), Item(AreaD, "64", 1)},
     {{AreaD, 0, 1, 1}, {AreaD, 64, 1, 1}}},
    {"m64: D100 x150",
     64,
     {Item(AreaD, "100", 150)},
     {{AreaD, 100, 64, 1}, {AreaD, 164, 64, 1}, {AreaD, 228, 22, 1}}},
    {"m64: M0 and M40", 64, {Item(AreaM, "0", 1), Item(AreaM, "40", 1)}, {{AreaM, 0, 3, 1}}},
    {"m64: M0 x600 in pieces of 512 points",
     64,
     {Item(AreaM, "0", 600)},
     {{AreaM, 0, 32, 1}, {AreaM, 512, 6, 1}}},

    {"m1: D0 x3", 1, {Item(AreaD, "0", 3)}, {{AreaD, 0, 1, 1}, {AreaD, 1, 1, 1}, {AreaD, 2, 1, 1}}},
    {"m2: D0 and D1", 2, {Item(AreaD, "0", 1), Item(AreaD, "1", 1)}, {{AreaD, 0, 2, 1}}},
    {"m1: M1 is in M0's word", 1, {Item(AreaM, "0", 1), Item(AreaM, "1", 1)}, {{AreaM, 0, 1, 1}}},
    {"m1: M0 x20", 1, {Item(AreaM, "0", 20)}, {{AreaM, 0, 1, 1}, {AreaM, 16, 1, 1}}},
    {"m0 used as 1", 0, {Item(AreaD, "0", 2)}, {{AreaD, 0, 1, 1}, {AreaD, 1, 1, 1}}},
    {"m-3 used as 1", -3, {Item(AreaR, "7", 2)}, {{AreaR, 7, 1, 1}, {AreaR, 8, 1, 1}}},
    {"m0 bits", 0, {Item(AreaY, "0", 20)}, {{AreaY, 0, 1, 1}, {AreaY, 16, 1, 1}}},

    // DRC: planned in whole counters, at most max(1, m / 2) per block.
    {"DRC200 and DRC201 of two words each",
     32,
     {Item(AreaDRC, "200", 2), Item(AreaDRC, "201", 2)},
     {{AreaDRC, 0, 4, 1}}},
    {"DRC200 and DRC202: gap counter read",
     32,
     {Item(AreaDRC, "200", 2), Item(AreaDRC, "202", 2)},
     {{AreaDRC, 0, 6, 1}}},
    {"DRC200 x40 m32", 32, {Item(AreaDRC, "200", 40)}, {{AreaDRC, 0, 32, 1}, {AreaDRC, 16, 8, 1}}},
    {"DRC200 x3: two counters", 32, {Item(AreaDRC, "200", 3)}, {{AreaDRC, 0, 4, 1}}},
    {"DRC200 x1: one counter", 32, {Item(AreaDRC, "200", 1)}, {{AreaDRC, 0, 2, 1}}},
    {"DRC201 x1 after DRC200 x1",
     32,
     {Item(AreaDRC, "200", 1), Item(AreaDRC, "201", 1)},
     {{AreaDRC, 0, 4, 1}}},
    {"DRC200 x0: nothing", 32, {Item(AreaDRC, "200", 0)}, {}},
    {"DRC m1: one counter per block", 1, {Item(AreaDRC, "200", 4)}, {{AreaDRC, 0, 2, 1}, {AreaDRC, 1, 2, 1}}},
    {"DRC m3: one counter per block",
     3,
     {Item(AreaDRC, "200", 2), Item(AreaDRC, "201", 2)},
     {{AreaDRC, 0, 2, 1}, {AreaDRC, 1, 2, 1}}},
    {"DRC m0: one counter per block", 0, {Item(AreaDRC, "205", 3)}, {{AreaDRC, 5, 2, 1}, {AreaDRC, 6, 2, 1}}},
    {"DRC m64: span of 31 counters",
     64,
     {Item(AreaDRC, "200", 2), Item(AreaDRC, "230", 2)},
     {{AreaDRC, 0, 62, 1}}},
    {"DRC m64: span of 33 counters",
     64,
     {Item(AreaDRC, "200", 2), Item(AreaDRC, "232", 2)},
     {{AreaDRC, 0, 2, 1}, {AreaDRC, 32, 2, 1}}},
    {"DRC m64: span of 32 counters",
     64,
     {Item(AreaDRC, "200", 2), Item(AreaDRC, "231", 2)},
     {{AreaDRC, 0, 64, 1}}},

    // Left out: invalid addresses, unknown area types, nothing to read.
    {"DRC199 and DRC text",
     32,
     {Item(AreaDRC, "199", 2), Item(AreaDRC, "x", 2), Item(AreaD, "3", 1)},
     {{AreaD, 3, 1, 1}}},
    {"negative index", 32, {Item(AreaM, "-3", 4), Item(AreaD, "-1", 2)}, {}},
    {"area 12 and 255", 32, {Item(12, "0", 4), Item(255, "0", 4), Item(AreaR, "1", 1)}, {{AreaR, 1, 1, 1}}},
    {"count 0 and below", 32, {Item(AreaD, "0", 0), Item(AreaR, "0", -5), Item(AreaM, "0", 0)}, {}},
    {"non-number text is element 0", 32, {Item(AreaD, "abc", 2)}, {{AreaD, 0, 2, 1}}},

    // The end of an area.
    {"D4090 x20 cut at the end", 32, {Item(AreaD, "4090", 20)}, {{AreaD, 4090, 6, 1}}},
    {"D4095 x1", 32, {Item(AreaD, "4095", 1)}, {{AreaD, 4095, 1, 1}}},
    {"D4096 outside", 32, {Item(AreaD, "4096", 5), Item(AreaD, "4094", 1)}, {{AreaD, 4094, 1, 1}}},
    {"D4100 outside does not hide D4090",
     32,
     {Item(AreaD, "4090", 2), Item(AreaD, "4100", 1)},
     {{AreaD, 4090, 2, 1}}},
    {"D9999 and D10000 outside", 32, {Item(AreaD, "9999", 1), Item(AreaD, "10000", 1)}, {}},
    {"F keeps the image's end: F9990 x20", 32, {Item(AreaF, "9990", 20)}, {{AreaF, 9990, 10, 1}}},
    {"RT250 x10 and RC195 x10 cut",
     32,
     {Item(AreaRT, "250", 10), Item(AreaRC, "195", 10)},
     {{AreaRT, 250, 6, 1}, {AreaRC, 195, 5, 1}}},
    {"RT256 and RC200 outside", 32, {Item(AreaRT, "256", 1), Item(AreaRC, "200", 1)}, {}},
    // R has two regions: R0-R4167 and R5000-R8071.
    {"R4160 x20 cut at R4167", 32, {Item(AreaR, "4160", 20)}, {{AreaR, 4160, 8, 1}}},
    {"R4168 to R4999 and R8072 outside",
     32,
     {Item(AreaR, "4168", 1), Item(AreaR, "4999", 1), Item(AreaR, "8072", 1), Item(AreaR, "8070", 4)},
     {{AreaR, 8070, 2, 1}}},
    {"m1000: no block over the gap",
     1000,
     {Item(AreaR, "4160", 4), Item(AreaR, "5000", 2), Item(AreaR, "5010", 1)},
     {{AreaR, 4160, 4, 1}, {AreaR, 5000, 11, 1}}},
    {"M19990 outside", 32, {Item(AreaM, "19990", 20)}, {}},
    {"M2002 outside", 32, {Item(AreaM, "2002", 1), Item(AreaM, "20000", 1)}, {}},
    {"X256 and T256 outside", 32, {Item(AreaX, "256", 1), Item(AreaT, "256", 1)}, {}},
    {"DRC255 x4 cut to one counter", 32, {Item(AreaDRC, "255", 4)}, {{AreaDRC, 55, 2, 1}}},
    {"DRC256 and DRC258 outside", 32, {Item(AreaDRC, "256", 2), Item(AreaDRC, "258", 2)}, {}},
    // A word view that would run past the last point starts earlier.
    {"M2000 x2: WM1986", 32, {Item(AreaM, "2000", 2)}, {{AreaM, 1986, 1, 1}}},
    {"M1990 x12 ends on M2001", 32, {Item(AreaM, "1990", 12)}, {{AreaM, 1970, 2, 1}}},
    {"M1990 x40 cut at M2001", 32, {Item(AreaM, "1990", 40)}, {{AreaM, 1970, 2, 1}}},
    {"S990 x10 ends on S999", 32, {Item(AreaS, "990", 10)}, {{AreaS, 968, 2, 1}}},
    {"M1984 x16 unchanged", 32, {Item(AreaM, "1984", 16)}, {{AreaM, 1984, 1, 1}}},
    {"Y240 x16 and T240 x16 unchanged",
     32,
     {Item(AreaY, "240", 16), Item(AreaT, "240", 16)},
     {{AreaY, 240, 1, 1}, {AreaT, 240, 1, 1}}},
    {"S0 x1000 m255: a last word ends on S999",
     255,
     {Item(AreaS, "0", 1000)},
     {{AreaS, 0, 62, 1}, {AreaS, 984, 1, 1}}},
};

// Separate from PerStationPlan, although both take a PlanCase, because GoogleTest attaches a table
// to a suite and each mode has its own.
class DefaultStationPlan : public ::testing::TestWithParam<PlanCase> {};

// Worked rows with m 32: D5 x2 extends the block from D0 to D6, so 7 registers, but D40 would make
// the span 41 and opens a new block. For points, M31 joined to M0 spans 32 points and counts 32 /
// 16 + 1 = 3 words, whereas M16 x16 as the first piece is rounded up to 1 word. M40 opens its
// block at 32, the multiple of 16 below it. These counting rules differ, so changing one shifts
// particular rows and not the whole table.
TEST_P(DefaultStationPlan, PlansMergedBlocks) {
    const PlanCase &c = GetParam();
    // Leaves the station argument at 1, the station written in the table's entries.
    EXPECT_EQ(Plan(c.items, c.m, false), c.entries);
}

INSTANTIATE_TEST_SUITE_P(Table, DefaultStationPlan, ::testing::ValuesIn(kDefaultCases));

// Per-variable stations: no sorting and no merging, 8-point groups.
const PlanCase kPerStationCases[] = {
    {"M13 x3 m1", 1, {Item(AreaM, "13", 3, 4)}, {{AreaM, 8, 1, 4}, {AreaM, 16, 1, 4}}},
    {"M13 x3 m64", 64, {Item(AreaM, "13", 3, 4)}, {{AreaM, 8, 2, 4}}},
    {"M0 x8: one more group", 64, {Item(AreaM, "0", 8, 4)}, {{AreaM, 0, 2, 4}}},
    {"M0 x16 m1", 1, {Item(AreaM, "0", 16, 4)}, {{AreaM, 0, 1, 4}, {AreaM, 8, 1, 4}, {AreaM, 16, 1, 4}}},
    {"M13 x0: one group", 64, {Item(AreaM, "13", 0, 4)}, {{AreaM, 8, 1, 4}}},
    {"X0 x40 m2: 16-point steps",
     2,
     {Item(AreaX, "0", 40, 2)},
     {{AreaX, 0, 2, 2}, {AreaX, 16, 2, 2}, {AreaX, 32, 2, 2}}},
    {"D100 x70",
     32,
     {Item(AreaD, "100", 70, 3)},
     {{AreaD, 100, 32, 3}, {AreaD, 132, 32, 3}, {AreaD, 164, 6, 3}}},
    {"host order, no merging",
     32,
     {Item(AreaD, "40", 1, 1), Item(AreaD, "0", 1, 1), Item(AreaD, "1", 1, 1)},
     {{AreaD, 40, 1, 1}, {AreaD, 0, 1, 1}, {AreaD, 1, 1, 1}}},
    {"areas in host order",
     32,
     {Item(AreaD, "0", 1, 1), Item(AreaX, "0", 1, 1)},
     {{AreaD, 0, 1, 1}, {AreaX, 0, 1, 1}}},
    {"same variable twice", 32, {Item(AreaD, "100", 4, 2), Item(AreaD, "100", 4, 2)}, {{AreaD, 100, 4, 2}}},
    {"same variable, two stations",
     32,
     {Item(AreaD, "100", 4, 2), Item(AreaD, "100", 4, 5)},
     {{AreaD, 100, 4, 2}, {AreaD, 100, 4, 5}}},
    {"duplicate blocks of other variables",
     32,
     {Item(AreaD, "0", 32, 1), Item(AreaD, "0", 64, 1), Item(AreaD, "32", 32, 1), Item(AreaD, "0", 5, 1),
      Item(AreaD, "0", 6, 1), Item(AreaD, "0", 5, 1)},
     {{AreaD, 0, 32, 1}, {AreaD, 32, 32, 1}, {AreaD, 0, 5, 1}, {AreaD, 0, 6, 1}}},
    {"points of one group, other starts",
     64,
     {Item(AreaM, "9", 2, 1), Item(AreaM, "12", 2, 1), Item(AreaM, "14", 2, 1)},
     {{AreaM, 8, 1, 1}, {AreaM, 8, 2, 1}}},
    {"area 12 left out", 32, {Item(12, "0", 4, 1), Item(AreaR, "2", 1, 1)}, {{AreaR, 2, 1, 1}}},
    {"area 200 left out", 32, {Item(200, "7", 1, 1)}, {}},
    {"DRC x3: two counters", 4, {Item(AreaDRC, "200", 3, 1)}, {{AreaDRC, 0, 4, 1}}},
    {"DRC x10 m4",
     4,
     {Item(AreaDRC, "200", 10, 1)},
     {{AreaDRC, 0, 4, 1}, {AreaDRC, 2, 4, 1}, {AreaDRC, 4, 2, 1}}},
    {"DRC m1", 1, {Item(AreaDRC, "203", 4, 1)}, {{AreaDRC, 3, 2, 1}, {AreaDRC, 4, 2, 1}}},
    {"DRC x0: nothing", 4, {Item(AreaDRC, "200", 0, 1)}, {}},
    {"DRC199 left out", 4, {Item(AreaDRC, "199", 2, 1)}, {}},
    {"m0 used as 1", 0, {Item(AreaD, "5", 2, 1)}, {{AreaD, 5, 1, 1}, {AreaD, 6, 1, 1}}},
    {"D4090 x20 cut", 64, {Item(AreaD, "4090", 20, 1)}, {{AreaD, 4090, 6, 1}}},
    {"D4096 and D10000 outside", 64, {Item(AreaD, "4096", 1, 1), Item(AreaD, "10000", 1, 1)}, {}},
    {"F9990 x20 cut at the image's end", 64, {Item(AreaF, "9990", 20, 1)}, {{AreaF, 9990, 10, 1}}},
    {"R4160 x20 cut, R4500 in the gap, R5000 x4",
     64,
     {Item(AreaR, "4160", 20, 1), Item(AreaR, "4500", 2, 1), Item(AreaR, "5000", 4, 1)},
     {{AreaR, 4160, 8, 1}, {AreaR, 5000, 4, 1}}},
    {"M20000 outside", 64, {Item(AreaM, "20000", 1, 1)}, {}},
    {"M1984 x20 cut at M2001", 64, {Item(AreaM, "1984", 20, 1)}, {{AreaM, 1954, 3, 1}}},
    {"M2002 outside", 64, {Item(AreaM, "2002", 1, 1)}, {}},
    {"DRC255 x4 cut", 64, {Item(AreaDRC, "255", 4, 1)}, {{AreaDRC, 55, 2, 1}}},
    {"DRC256 outside", 64, {Item(AreaDRC, "256", 2, 1)}, {}},
    // Point blocks read 16 points per group they count: near the end the
    // read starts earlier.
    {"Y250 x6 ends on Y255", 64, {Item(AreaY, "250", 6, 1)}, {{AreaY, 224, 2, 1}}},
    {"T250 x6 ends on T255", 64, {Item(AreaT, "250", 6, 1)}, {{AreaT, 224, 2, 1}}},
    {"S992 x8 m1", 1, {Item(AreaS, "992", 8, 1)}, {{AreaS, 984, 1, 1}}},
    {"D0 x0: nothing", 64, {Item(AreaD, "0", 0, 1)}, {}},
    {"wide frames: a long block twice",
     5000,
     {Item(AreaD, "0", 3000, 1), Item(AreaD, "0", 3000, 1), Item(AreaD, "0", 3000, 2)},
     {{AreaD, 0, 3000, 1}, {AreaD, 0, 3000, 2}}},
};

class PerStationPlan : public ::testing::TestWithParam<PlanCase> {};

// Worked rows: Y250 x6 starts at 248 with offset 2, so (2 + 6) / 8 + 1 = 2 groups; as 16 points
// are read per group, the start moves back to 256 - 32 = 224. M1984 x20 is cut to 18 points, 3
// groups, and starts at 2002 - 48 = 1954. The one-shot table expects other blocks for some of the
// same input: Y250 x6 gives one unit at 240 there, and M13 x0 gives nothing, where the planner
// keeps one group. The two sets of rules cannot be swapped.
TEST_P(PerStationPlan, PlansBlocksPerVariable) {
    const PlanCase &c = GetParam();
    // 99 occurs in no row, so an entry that wrongly took the default station would stand out.
    EXPECT_EQ(Plan(c.items, c.m, true, 99), c.entries);
}

INSTANTIATE_TEST_SUITE_P(Table, PerStationPlan, ::testing::ValuesIn(kPerStationCases));

// A block seen long before (many variables back) is still not planned
// again, and the entries keep host order.
TEST(Planner, PerStationDuplicatesFarApartArePlannedOnce) {
    QList<ReadVarItem> items;
    std::vector<Entry> expected;
    for (int k = 0; k < 300; ++k) {
        // Stations run from 1 to 7 and start over, so k = 7 is back at station 1.
        const int station = 1 + k % 7;
        // Starts 3 apart with a count of 2 leave a register free between neighbours, so no two
        // blocks of this pass are equal or overlap. The temporary byte array lives until the whole
        // statement ends, and Item copies the text, so the pointer does not outlive its data.
        items.append(Item(AreaR, QByteArray::number(3 * k).constData(), 2, station));
        expected.push_back({AreaR, 3 * k, 2, station});
    }
    // Repeats the same variables backwards, so the distance between a block and its duplicate
    // ranges from 1 item for k = 299 to 599 items for k = 0. Nothing is added to the expected
    // entries.
    for (int k = 299; k >= 0; --k)
        items.append(Item(AreaR, QByteArray::number(3 * k).constData(), 2, 1 + k % 7));
    // The first pass planned R0 for station 1, so station 2 makes this a new block that has to
    // come last.
    items.append(Item(AreaR, "0", 2, 2)); // same block, another station
    expected.push_back({AreaR, 0, 2, 2});
    EXPECT_EQ(Plan(items, 32, true), expected);
}

TEST(Planner, EmptyListPlansNothing) {
    // Both station modes have to accept a list without variables.
    EXPECT_TRUE(PlanReadList({}, Settings(32, false)).empty());
    EXPECT_TRUE(PlanReadList({}, Settings(32, true)).empty());
}

TEST(Planner, EntriesCarryTheReadFields) {
    for (bool perVar : {false, true}) {
        SCOPED_TRACE(perVar);
        ComInfo info{};
        info.maxUnitsPerFrame = 32;
        info.perVarStation = perVar;
        // 3 here and 8 in the item, so the station in the entry shows which of the two was used.
        info.defaultStation = 3;
        info.forwardMode = FormatForward;
        info.linkId = 42;
        const std::vector<VarInfo> planned =
            PlanReadList({Item(AreaD, "0100", 2, 8, "speed")}, ListSettings::From(info));
        // Stops the test on a wrong size, since the code after it indexes the first entry.
        ASSERT_EQ(planned.size(), 1u);
        const VarInfo &e = planned[0];
        // Planned entries carry the owner pair 0 and -1 in both modes; the variable they come from
        // shows in the name and address text.
        EXPECT_EQ(e.ownerId, 0);
        EXPECT_EQ(e.ownerItem, -1);
        EXPECT_EQ(e.requestKind, RequestRead);
        EXPECT_EQ(e.forwardMode, FormatForward);
        EXPECT_EQ(e.linkId, 42);
        EXPECT_EQ(e.varName, QStringLiteral("speed"));
        EXPECT_EQ(e.addressText, QStringLiteral("0100"));
        EXPECT_EQ(e.areaType, AreaD);
        // "0100" is read as decimal 100; taken as octal it would be 64. The text keeps its leading
        // zero.
        EXPECT_EQ(e.startIndex, 100);
        EXPECT_EQ(e.count, 2);
        EXPECT_EQ(e.station, perVar ? 8 : 3);
        EXPECT_EQ(e.extra1, 0);
        EXPECT_EQ(e.extra2, 0);
        EXPECT_TRUE(e.payload.isEmpty());
    }
}

TEST(Planner, MergedBlockIsNamedAfterItsFirstPiece) {
    const std::vector<VarInfo> planned =
        PlanReadList({Item(AreaD, "5", 2, 0, "b"), Item(AreaD, "0", 1, 0, "a"),
                      Item(AreaM, "20", 1, 0, "m20"), Item(AreaM, "3", 1, 0, "m3")},
                     Settings(32, false));
    // M3 with M20, and D0 with D5 x2, merge into one block per area, and M comes before D although
    // the host listed D first.
    ASSERT_EQ(planned.size(), 2u);
    EXPECT_EQ(planned[0].varName, QStringLiteral("m3"));
    EXPECT_EQ(planned[0].addressText, QStringLiteral("3"));
    EXPECT_EQ(planned[1].varName, QStringLiteral("a"));
    EXPECT_EQ(planned[1].addressText, QStringLiteral("0"));
    // D0 to D6, including the gap D1 to D4 that no variable asked for.
    EXPECT_EQ(planned[1].count, 7);
}

// Equal starts keep host order (then split order): the first of many
// variables at one start names the block, whatever else has to move.
TEST(Planner, SortKeepsHostOrderForEqualStarts) {
    // The list is long on purpose: an unstable sort such as std::sort may keep equal elements in
    // order when there are few of them, which would hide a lost ordering.
    QList<ReadVarItem> items;
    for (int i = 0; i < 60; ++i) {
        // Descending starts around many variables at D10, so the sort has
        // to move every one of them.
        items.append(Item(AreaD, QByteArray::number(200 - i).constData(), 1, 0, "far"));
        // Counts cycle through 1, 2 and 3, so the variables at D10 differ in length and together
        // reach D12.
        items.append(
            Item(AreaD, "10", 1 + i % 3, 0, QByteArray("at10-").append(QByteArray::number(i)).constData()));
    }
    // Lies inside D10 to D12, so it joins the block without lengthening or renaming it.
    items.append(Item(AreaD, "12", 1, 0, "later"));
    const std::vector<VarInfo> planned = PlanReadList(items, Settings(32, false));
    ASSERT_FALSE(planned.empty());
    EXPECT_EQ(planned[0].varName, QStringLiteral("at10-0"));
    EXPECT_EQ(planned[0].startIndex, 10);
    // The longest variable at D10 has 3 registers. The "far" ones start at D141 or higher, too
    // distant to join a block of 32.
    EXPECT_EQ(planned[0].count, 3);

    // The same list with the D10 variables in reverse order names the block
    // after the last of them.
    QList<ReadVarItem> reversed;
    for (int i = 59; i >= 0; --i) {
        reversed.append(
            Item(AreaD, "10", 1 + i % 3, 0, QByteArray("at10-").append(QByteArray::number(i)).constData()));
        reversed.append(Item(AreaD, QByteArray::number(200 - i).constData(), 1, 0, "far"));
    }
    const std::vector<VarInfo> again = PlanReadList(reversed, Settings(32, false));
    ASSERT_FALSE(again.empty());
    // In this list at10-59 comes first among the variables at D10, so the name follows host order
    // and not the text or the count.
    EXPECT_EQ(again[0].varName, QStringLiteral("at10-59"));
}

TEST(Planner, PiecesOfOneStartComeInHostThenSplitOrder) {
    // "late" is listed first and starts where D0 x70's second piece does:
    // it comes first among the pieces at 32 and names the block there.
    const std::vector<VarInfo> planned =
        PlanReadList({Item(AreaD, "32", 1, 0, "late"), Item(AreaD, "0", 70, 0, "long")}, Settings(32, false));
    // D0 x70 is split into pieces at 0, 32 and 64. "late" shares the start 32 with the middle
    // piece and merges into it, which leaves three blocks.
    ASSERT_EQ(planned.size(), 3u);
    EXPECT_EQ(planned[0].varName, QStringLiteral("long"));
    EXPECT_EQ(planned[0].startIndex, 0);
    EXPECT_EQ(planned[0].count, 32);
    EXPECT_EQ(planned[1].varName, QStringLiteral("late"));
    EXPECT_EQ(planned[1].startIndex, 32);
    // The name comes from "late", which has one register, but the length comes from the piece of
    // "long" merged into the same block.
    EXPECT_EQ(planned[1].count, 32);
    EXPECT_EQ(planned[2].varName, QStringLiteral("long"));
    EXPECT_EQ(planned[2].startIndex, 64);
    EXPECT_EQ(planned[2].count, 6);
}

TEST(Planner, DefaultStationIgnoresTheItemsStation) {
    // Stations 5 and 9 do not keep the two registers apart: both blocks get station 7 and merge
    // into one.
    EXPECT_EQ(Plan({Item(AreaD, "0", 1, 5), Item(AreaD, "1", 1, 9)}, 32, false, 7),
              (std::vector<Entry>{{AreaD, 0, 2, 7}}));
}

// ---------------------------------------------------------------------------
// Coverage: every element of every variable is read by some block, and no
// block is larger than a frame may carry.

struct Var {
    int area;
    // For counters this is the number counted from 0; 200 is added when the address text is made.
    int index;
    // In words for counters, two to a counter, and in single points or registers elsewhere.
    int count;
};

// Elements of each area on an FBs main unit, as regions [first, end):
// R0-R4167 and R5000-R8071, D0-D4095, RT0-RT255, RC0-RC199; F is planned
// over the image's 10000.
struct Region {
    // 64 bits, so that start plus count cannot overflow; the end is exclusive.
    int64_t first, end;
};
// States the limits as plain numbers, so the coverage check does not take them from the planner it
// tests. Regions have to be in ascending order, because UnitElements takes the end of the last one
// as the end of the area.
std::vector<Region> UnitRegions(int area) {
    switch (area) {
    case AreaR:
        return {{0, 4168}, {5000, 8072}};
    case AreaD:
        return {{0, 4096}};
    case AreaRT:
        return {{0, 256}};
    case AreaRC:
        return {{0, 200}};
    case AreaF:
        return {{0, 10000}};
    case AreaDRC:
        // Counters 200 to 255, numbered from 0.
        return {{0, 56}};
    case AreaM:
        return {{0, 2002}};
    case AreaS:
        return {{0, 1000}};
    default:
        // The remaining point areas, X, Y, T and C, with 256 points each.
        return {{0, 256}};
    }
}
int64_t UnitElements(int area) {
    // For R this is 8072 and says nothing about the gap from 4168 to 4999; blocks reaching into it
    // are caught by the region check.
    return UnitRegions(area).back().end;
}
// The region an element lies in; {0, 0} for none.
Region RegionOf(int area, int64_t element) {
    // The loop keeps the returned vector alive while it runs, and the match is returned by copy,
    // so no reference to it remains.
    for (const Region &r : UnitRegions(area))
        if (element >= r.first && element < r.end) return r;
    return Region{0, 0};
}

// Elements [first, end) a variable needs read, in the area's own units
// (points, registers, counters), cut at the end of the region of the unit's
// area it starts in; none when it starts outside every region.
void Needed(const Var &v, int64_t &first, int64_t &end) {
    const Region region = RegionOf(v.area, v.index);
    first = v.index;
    // An odd number of words needs the whole last counter: 3 words are (3 + 1) / 2 = 2 counters.
    end = v.area == AreaDRC ? v.index + (v.count + 1) / 2 : int64_t(v.index) + v.count;
    // R4160 x20 would end at 4180 and is cut to 4168, which leaves 8 registers. A start outside
    // the regions comes with an end of 0.
    if (end > region.end) end = region.end;
    // Turns that 0 into an empty range, so a variable outside its area demands no read.
    if (end < first) end = first;
}

// Elements a planned entry reads: a point read names 16 points per unit
// of its count in both station modes (the per-station mode counts 8-point
// groups, and its reply carries and stores twice as many points).
void Covered(const VarInfo &e, bool, int64_t &first, int64_t &end) {
    // The station mode is accepted but not used, since the range follows from area, start and
    // count alone.
    first = e.startIndex;
    // Relies on the numbering of the areas: point areas go up to AreaC, register and counter areas
    // follow. A new area has to keep to that split, or its elements are counted in the wrong unit.
    if (e.areaType <= AreaC)
        end = first + 16 * int64_t(e.count);
    else if (e.areaType == AreaDRC)
        end = first + e.count / 2;
    else
        end = first + e.count;
}

// Plans the variables once, then checks in two directions: each block stays inside its area and
// register or counter blocks within the frame limit, and each needed element is inside some block.
// The first check alone would accept an empty plan, the second alone blocks that run past the end.
void ExpectEveryVariableCovered(const std::vector<Var> &vars, int m, bool perVarStation) {
    QList<ReadVarItem> items;
    for (const Var &v : vars) {
        // Counters are addressed from DRC200, so index 5 becomes "205". The named variable keeps
        // the text alive for the call below.
        const QByteArray address = QByteArray::number(v.area == AreaDRC ? v.index + 200 : v.index);
        items.append(Item(v.area, address.constData(), v.count, 1));
    }
    const std::vector<VarInfo> planned = PlanReadList(items, Settings(m, perVarStation));
    // Mirrors the planner's rule that a limit below 1 counts as 1; without it the size check would
    // reject correct blocks for m 0.
    const int mm = m < 1 ? 1 : m;
    for (const VarInfo &e : planned) {
        // No frame names an element past the end of its area.
        int64_t a, b;
        Covered(e, perVarStation, a, b);
        EXPECT_GE(a, 0);
        EXPECT_LE(b, UnitElements(e.areaType))
            << "area " << e.areaType << " start " << e.startIndex << " count " << e.count << ", m " << m;
        // Point areas have a single region that starts at 0, so the two checks above already cover
        // them. R has two regions, and a block can lie within the overall bounds and still cross
        // the gap.
        if (e.areaType > AreaC) {
            // A start inside the gap gives {0, 0}, and the comparison below then fails because the
            // block's end is above 0.
            const Region r = RegionOf(e.areaType, a);
            EXPECT_TRUE(a >= r.first && b <= r.end)
                << "area " << e.areaType << " block " << a << "-" << b - 1 << " leaves its region, m " << m;
        }
        if (e.areaType == AreaDRC) {
            // Two words make a counter, so an odd count would end in the middle of one.
            EXPECT_EQ(e.count % 2, 0) << "start " << e.startIndex;
            EXPECT_GE(e.count, 2);
            // m 3 allows max(1, 3 / 2) = 1 counter, m 64 allows 32. The lower bound of 1 is for m
            // 1, where the division gives 0.
            EXPECT_LE(e.count / 2, std::max(1, mm / 2)) << "start " << e.startIndex;
        } else if (e.areaType > AreaC) {
            EXPECT_GE(e.count, 1);
            EXPECT_LE(e.count, mm);
        }
    }
    for (const Var &v : vars) {
        int64_t first, end;
        Needed(v, first, end);
        // Goes element by element, because a variable may be spread over several blocks and none
        // of them has to contain it whole.
        for (int64_t x = first; x < end; ++x) {
            bool hit = false;
            for (const VarInfo &e : planned) {
                int64_t a, b;
                Covered(e, perVarStation, a, b);
                // The area has to match too, since element numbers repeat from area to area.
                // Overlapping blocks are accepted; one hit is enough.
                hit = hit || (e.areaType == v.area && a <= x && x < b);
            }
            EXPECT_TRUE(hit) << "area " << v.area << " element " << x << " of variable at " << v.index << " x"
                             << v.count << ", m " << m;
        }
    }
}

TEST(PlannerCoverage, EveryDrcVariableIsRead) {
    // Mixes overlaps (5 x3 words reaches counter 6), odd counts, distant counters, and two starts
    // past the last counter, 55. Those two need no read but must not lead to a block beyond the
    // end.
    const std::vector<Var> hand = {{AreaDRC, 0, 2},  {AreaDRC, 1, 2},  {AreaDRC, 2, 1},  {AreaDRC, 5, 3},
                                   {AreaDRC, 6, 2},  {AreaDRC, 20, 9}, {AreaDRC, 30, 2}, {AreaDRC, 31, 4},
                                   {AreaDRC, 56, 2}, {AreaDRC, 57, 2}};
    // Values around the halving: 0 to 3 allow one counter per block, 4 and 5 two, 6 and 7 three, 8
    // four.
    for (int m : {0, 1, 2, 3, 4, 5, 6, 7, 8, 32, 64}) {
        SCOPED_TRACE(m);
        ExpectEveryVariableCovered(hand, m, false);
        ExpectEveryVariableCovered(hand, m, true);
    }
}

TEST(PlannerCoverage, EveryVariableOfRandomListsIsRead) {
    // A fixed seed makes the lists repeatable. The C++ standard fixes the output of mt19937 but
    // not that of its distributions, so the plain remainders below keep the values the same across
    // standard libraries.
    std::mt19937 rng(20240613u);
    const int areas[] = {AreaX, AreaM, AreaT, AreaD, AreaRT, AreaDRC, AreaS, AreaY, AreaR, AreaRC};
    for (int round = 0; round < 160; ++round) {
        std::vector<Var> vars;
        const int n = 1 + static_cast<int>(rng() % 12);
        // The 10 has to match the number of areas listed above, or some are left out or the index
        // runs past the array.
        const int area = areas[rng() % 10];
        // Each span goes a little past the end of its area, for example 58 for 56 counters or 2100
        // for 2002 points, so that some variables are cut or lie outside.
        const int span = area == AreaDRC ? 58 : area == AreaM ? 2100 : area == AreaS ? 1100 : 300;
        // Register variables around the ends and the gap of their regions.
        const int from = area == AreaR ? 4150 - 800 * static_cast<int>(rng() % 2) : area == AreaD ? 3900 : 0;
        const int width = area == AreaR ? 900 : area == AreaRC ? 220 : area == AreaD ? 250 : span;
        // The values in braces are evaluated from left to right, so start and count come from the
        // generator in a fixed order.
        for (int i = 0; i < n; ++i)
            vars.push_back({area, from + static_cast<int>(rng() % width), 1 + static_cast<int>(rng() % 40)});
        // Large frames too, so that blocks could reach over the gap.
        const int m = rng() % 4 == 0 ? 1000 : 1 + static_cast<int>(rng() % 64);
        SCOPED_TRACE(round);
        // The same variables go through both modes, so a failure in one of them points to that
        // mode and not to the list.
        ExpectEveryVariableCovered(vars, m, false);
        ExpectEveryVariableCovered(vars, m, true);
    }
}

} // namespace
