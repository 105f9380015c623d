// One-shot reads: how a request is cut into blocks that one frame carries.
#include "lists/list_ops.h"

#include <gtest/gtest.h>

#include <climits>
#include <ostream>
#include <vector>

using namespace fatek;

namespace {

// Cuts one-shot read requests into blocks and checks the queued result. A request record goes
// through the two steps in Queue: a prepare step turns it into a plan, and an append step moves
// the plan's blocks into a list, whose starts and counts are then compared with the expected ones.
// A large table covers the cutting itself. The tests after it cover what depends on earlier state
// or on the caller's record: duplicates, stations, a full list, and what the record holds
// afterwards. Prepare has to come first, because append works from the plan it fills.
struct Block {
    int start;
    int count;
    // Area and station take no part in the comparison; tests that care about them read the list
    // entries directly.
    bool operator==(const Block &o) const { return start == o.start && count == o.count; }
};

// GoogleTest finds this operator by argument-dependent lookup and prints mismatching blocks as
// (start, count) instead of raw bytes.
std::ostream &operator<<(std::ostream &os, const Block &b) {
    return os << "(" << b.start << ", " << b.count << ")";
}

// Keeps list order, so comparing the result checks the order of the blocks as well as their
// values.
std::vector<Block> Blocks(const RecordList<VarInfo> &list) {
    std::vector<Block> out;
    for (int i = 0; i < list.size(); ++i)
        out.push_back({list.at(i).startIndex, list.at(i).count});
    return out;
}

// Passes m on unchanged, even 0 or negative, so the table rows with m below 1 test how the library
// treats such a setting rather than a value corrected here.
ListSettings Settings(int m, bool perVarStation, int defaultStation = 1) {
    ComInfo info{};
    info.maxUnitsPerFrame = m;
    info.perVarStation = perVarStation ? 1 : 0;
    info.defaultStation = defaultStation;
    return ListSettings::From(info);
}

// The start index is left unset, because for known areas it comes from the address text; a test
// that depends on it assigns it afterwards. Station 7 differs from the default station 1, so a
// replaced station can be noticed.
VarInfo Request(int area, const char *address, int count, int station = 7, int owner = 1, int item = 2) {
    VarInfo v;
    v.ownerId = owner;
    v.ownerItem = item;
    v.requestKind = RequestRead;
    v.linkId = 4;
    v.varName = QStringLiteral("var");
    v.addressText = QString::fromLatin1(address);
    v.areaType = area;
    v.station = station;
    v.count = count;
    // 31 and 32 are marker values: a record that was prepared shows 0 in both extras, one that was
    // rejected still shows these.
    v.extra1 = 31;
    v.extra2 = 32;
    return v;
}

// The driver's filtered path: prepare outside the lock, append under it.
// `queued` tells whether the request went into the list whole.
int Queue(RecordList<VarInfo> &list, VarInfo &entry, const ListSettings &s, bool *queued = nullptr) {
    OnceReadPlan plan;
    // Stays false unless the append step runs, so a request that is invalid or has nothing to read
    // is reported as not queued.
    bool whole = false;
    const OnceReadCheck check = PrepareOnceRead(entry, s, plan);
    // An invalid address gives 0 even when the list has entries, while a valid request with
    // nothing to read gives the current size. With one entry already queued, the two outcomes are
    // 0 and 1, which is how the tests tell them apart.
    int size = check == OnceReadCheck::InvalidAddress ? 0 : list.size();
    if (check == OnceReadCheck::Planned) size = AppendOnceReadBlocks(list, entry, plan, whole);
    if (queued) *queued = whole;
    return size;
}

// One table row: the settings, the request, and the blocks expected in list order. An empty block
// vector means that nothing may be queued.
struct OnceCase {
    const char *what;
    int m;
    bool perVarStation;
    int area;
    const char *address;
    int count;
    std::vector<Block> blocks;
};

// Prints the label alone, which names the failing row without dumping its fields.
std::ostream &operator<<(std::ostream &os, const OnceCase &c) {
    return os << c.what;
}

// Worked rows: X5 x60 with m 2 starts at 0 and has to reach 5 + 60 = 65 points, so 5 words, cut
// into 2, 2 and 1 at 0, 32 and 64. M13 x3 per station starts at 8 with offset 5, giving (5 + 3) /
// 8 + 1 = 2 groups. DRC200 x10 with m 4 is 5 counters, two per block, so counts 4, 4, 2. M1990 x12
// needs two words from 1984, which would pass M2001, so the read moves back to 2002 - 32 = 1970.
const OnceCase kOnceCases[] = {
    // Registers: blocks of m from the converted index, in both modes.
    {"D100 x150 m64", 64, true, AreaD, "100", 150, {{100, 64}, {164, 64}, {228, 22}}},
    {"D100 x128 m64", 64, true, AreaD, "100", 128, {{100, 64}, {164, 64}}},
    {"D100 x150 m64 default", 64, false, AreaD, "100", 150, {{100, 64}, {164, 64}, {228, 22}}},
    {"R0 x1 m1", 1, false, AreaR, "0", 1, {{0, 1}}},
    {"D100 x0: nothing", 64, false, AreaD, "100", 0, {}},
    {"D100 x-3: nothing", 64, true, AreaD, "100", -3, {}},

    // Per-variable stations: 8-point groups from a multiple of 8, one more
    // group than needed when the points end on a group boundary.
    {"M13 x3 m64", 64, true, AreaM, "13", 3, {{8, 2}}},
    {"M13 x3 m1", 1, true, AreaM, "13", 3, {{8, 1}, {16, 1}}},
    {"M13 x0: nothing", 64, true, AreaM, "13", 0, {}},
    {"M0 x8: extra group", 64, true, AreaM, "0", 8, {{0, 2}}},
    {"M0 x40 m2: steps of 16 points", 2, true, AreaM, "0", 40, {{0, 2}, {16, 2}, {32, 2}}},
    {"T5 x20 m1", 1, true, AreaT, "5", 20, {{0, 1}, {8, 1}, {16, 1}, {24, 1}}},

    // Default station: 16-point words from a multiple of 16, as many as
    // cover the points asked; blocks step by 16 x m points.
    {"M13 x3 m64: one word", 64, false, AreaM, "13", 3, {{0, 1}}},
    {"M13 x4 m64: into the next word", 64, false, AreaM, "13", 4, {{0, 2}}},
    {"M16 x16 m64: one aligned word", 64, false, AreaM, "16", 16, {{16, 1}}},
    {"M0 x0: nothing", 64, false, AreaM, "0", 0, {}},
    {"M13 x-4: nothing", 64, false, AreaM, "13", -4, {}},
    {"M13 x4 m1", 1, false, AreaM, "13", 4, {{0, 1}, {16, 1}}},
    {"X5 x60 m2", 2, false, AreaX, "5", 60, {{0, 2}, {32, 2}, {64, 1}}},
    {"Y31 x1", 32, false, AreaY, "31", 1, {{16, 1}}},
    {"S32 x33", 32, false, AreaS, "32", 33, {{32, 3}}},
    {"T3 x30 contacts", 32, false, AreaT, "3", 30, {{0, 3}}},
    {"C31 x1 contacts", 32, false, AreaC, "31", 1, {{16, 1}}},

    // DRC: whole counters, at most max(1, m / 2) per block; count is
    // twice the counters, startIndex the first counter.
    {"DRC200 x4 m64", 64, false, AreaDRC, "200", 4, {{0, 4}}},
    {"DRC200 x3 m64: rounded up", 64, false, AreaDRC, "200", 3, {{0, 4}}},
    {"DRC201 x1 m64: one counter", 64, false, AreaDRC, "201", 1, {{1, 2}}},
    {"DRC200 x10 m4", 4, false, AreaDRC, "200", 10, {{0, 4}, {2, 4}, {4, 2}}},
    {"DRC200 x10 m4 per station", 4, true, AreaDRC, "200", 10, {{0, 4}, {2, 4}, {4, 2}}},
    {"DRC200 x4 m1", 1, false, AreaDRC, "200", 4, {{0, 2}, {1, 2}}},
    {"DRC200 x4 m3", 3, true, AreaDRC, "200", 4, {{0, 2}, {1, 2}}},
    {"DRC210 x7 m6", 6, false, AreaDRC, "210", 7, {{10, 6}, {13, 2}}},
    {"DRC200 x0: nothing", 64, false, AreaDRC, "200", 0, {}},

    // maxUnitsPerFrame below 1 is used as 1.
    {"D100 x3 m0", 0, false, AreaD, "100", 3, {{100, 1}, {101, 1}, {102, 1}}},
    {"D100 x3 m-5", -5, true, AreaD, "100", 3, {{100, 1}, {101, 1}, {102, 1}}},
    {"M13 x3 m0 default", 0, false, AreaM, "13", 3, {{0, 1}}},
    {"M13 x3 m0 per station", 0, true, AreaM, "13", 3, {{8, 1}, {16, 1}}},
    {"X0 x40 m-1 default", -1, false, AreaX, "0", 40, {{0, 1}, {16, 1}, {32, 1}}},
    {"DRC200 x4 m0", 0, false, AreaDRC, "200", 4, {{0, 2}, {1, 2}}},

    // A request is cut at the end of its area on the unit; one starting
    // outside it queues nothing.
    {"D4090 x20: cut", 64, false, AreaD, "4090", 20, {{4090, 6}}},
    {"D4086 x20 m4: cut", 4, true, AreaD, "4086", 20, {{4086, 4}, {4090, 4}, {4094, 2}}},
    {"D4095 x1", 64, false, AreaD, "4095", 1, {{4095, 1}}},
    {"D4096 x5: outside", 64, false, AreaD, "4096", 5, {}},
    {"D10000 x5: outside", 64, false, AreaD, "10000", 5, {}},
    {"R4160 x20: cut at R4167", 64, false, AreaR, "4160", 20, {{4160, 8}}},
    {"R4168 x1: in the gap", 64, true, AreaR, "4168", 1, {}},
    {"R4999 x4: in the gap", 64, false, AreaR, "4999", 4, {}},
    {"R5000 x4 after the gap", 64, false, AreaR, "5000", 4, {{5000, 4}}},
    {"R8070 x4: cut at R8071", 64, false, AreaR, "8070", 4, {{8070, 2}}},
    {"RT255 x2: cut", 64, false, AreaRT, "255", 2, {{255, 1}}},
    {"RC199 x2: cut", 64, false, AreaRC, "199", 2, {{199, 1}}},
    {"RC200 x1: outside", 64, false, AreaRC, "200", 1, {}},
    {"F9990 x20: cut at the image's end", 64, false, AreaF, "9990", 20, {{9990, 10}}},
    {"F12000 x1: outside", 64, true, AreaF, "12000", 1, {}},
    {"M19990 x20: outside", 64, false, AreaM, "19990", 20, {}},
    {"M2002 x1: outside", 64, false, AreaM, "2002", 1, {}},
    {"X256 x1 per station: outside", 64, true, AreaX, "256", 1, {}},
    {"X20000 x1 per station: outside", 64, true, AreaX, "20000", 1, {}},
    {"DRC254 x6: cut to two counters", 64, false, AreaDRC, "254", 6, {{54, 4}}},
    {"DRC255 x2: the last counter", 64, false, AreaDRC, "255", 2, {{55, 2}}},
    {"DRC256 x2: outside", 64, false, AreaDRC, "256", 2, {}},
    {"DRC258 x2: outside", 64, false, AreaDRC, "258", 2, {}},

    // Point reads name 16 points a unit: near the end of an area the read
    // starts earlier so that it ends on the last point.
    {"M2000 x2: WM1986", 64, false, AreaM, "2000", 2, {{1986, 1}}},
    {"M1990 x12: two words to M2001", 64, false, AreaM, "1990", 12, {{1970, 2}}},
    {"M1999 x50: cut at M2001", 64, false, AreaM, "1999", 50, {{1970, 2}}},
    {"M0 x2002 m64: the second block ends on M2001", 64, false, AreaM, "0", 2002, {{0, 64}, {1010, 62}}},
    {"S990 x10", 64, false, AreaS, "990", 10, {{968, 2}}},
    {"S990 x10 per station", 64, true, AreaS, "990", 10, {{968, 2}}},
    {"Y250 x6 per station", 64, true, AreaY, "250", 6, {{240, 1}}},
    {"T250 x6 per station", 64, true, AreaT, "250", 6, {{240, 1}}},
    {"C240 x16 per station m1: one read", 1, true, AreaC, "240", 16, {{240, 1}}},
    {"T240 x16 contacts", 32, false, AreaT, "240", 16, {{240, 1}}},
    {"S0 x1000 m255 per station: cut, and a last word", 255, true, AreaS, "0", 1000, {{0, 62}, {984, 1}}},
};

// Adds no state of its own; it ties the table's row type to the parameterized test.
class OnceReadBlocks : public ::testing::TestWithParam<OnceCase> {};

TEST_P(OnceReadBlocks, CutsTheRequestIntoBlocks) {
    const OnceCase &c = GetParam();
    RecordList<VarInfo> list;
    VarInfo entry = Request(c.area, c.address, c.count);
    // The list starts empty, so the returned size has to equal the number of blocks in the row.
    EXPECT_EQ(Queue(list, entry, Settings(c.m, c.perVarStation)), static_cast<int>(c.blocks.size()));
    EXPECT_EQ(Blocks(list), c.blocks);
    for (int i = 0; i < list.size(); ++i) {
        // Every block keeps the request's identity.
        EXPECT_EQ(list.at(i).ownerId, 1);
        EXPECT_EQ(list.at(i).ownerItem, 2);
        EXPECT_EQ(list.at(i).areaType, c.area);
        EXPECT_EQ(list.at(i).requestKind, RequestRead);
        EXPECT_EQ(list.at(i).linkId, 4);
        // The text stays as the host wrote it even where the block begins elsewhere: for M13 the
        // first block may start at 0 or 8 while the text still reads 13.
        EXPECT_EQ(list.at(i).addressText, QString::fromLatin1(c.address));
        // The request was built with 31 and 32 here, so 0 shows that queuing cleared them.
        EXPECT_EQ(list.at(i).extra1, 0);
        EXPECT_EQ(list.at(i).extra2, 0);
    }
}

// Generates one test per row, named by its position in the table, so a row inserted in the middle
// shifts the numbers of those after it.
INSTANTIATE_TEST_SUITE_P(Table, OnceReadBlocks, ::testing::ValuesIn(kOnceCases));

TEST(OnceRead, UnknownAreaTypeUsesTheEntrysOwnStart) {
    RecordList<VarInfo> list;
    VarInfo entry = Request(12, "5", 70);
    // Differs from the address text "5" on purpose: blocks from 700 show that the text is not
    // converted for this area type. 70 units with m 32 give 32, 32 and 6.
    entry.startIndex = 700;
    EXPECT_EQ(Queue(list, entry, Settings(32, false)), 3);
    EXPECT_EQ(Blocks(list), (std::vector<Block>{{700, 32}, {732, 32}, {764, 6}}));
}

TEST(OnceRead, InvalidAddressQueuesNothingAndLeavesTheRecord) {
    // 150 and 199 lie below 200, the address of the first counter, and abc is not a number.
    for (const char *address : {"150", "abc", "199"}) {
        SCOPED_TRACE(address);
        RecordList<VarInfo> list;
        // Puts one entry in the list first, so that the 0 returned for an invalid address differs
        // from the list's size of 1.
        VarInfo keep = Request(AreaD, "1", 1, 9, 1, 2);
        Queue(list, keep, Settings(64, false));
        ASSERT_EQ(list.size(), 1);

        VarInfo entry = Request(AreaDRC, address, 4, 9);
        entry.startIndex = 3;
        EXPECT_EQ(Queue(list, entry, Settings(64, false, 1)), 0);
        EXPECT_EQ(list.size(), 1);
        // Not touched at all: station, extras and start are the caller's.
        EXPECT_EQ(entry.station, 9);
        EXPECT_EQ(entry.extra1, 31);
        EXPECT_EQ(entry.extra2, 32);
        EXPECT_EQ(entry.startIndex, 3);
        EXPECT_EQ(entry.count, 4);
    }
}

TEST(OnceRead, NegativeBitAddressIsInvalid) {
    RecordList<VarInfo> list;
    // Four points from -3 would reach M0, which exists; the request is still refused as a whole
    // instead of being trimmed to the valid point.
    VarInfo entry = Request(AreaM, "-3", 4);
    EXPECT_EQ(Queue(list, entry, Settings(64, false)), 0);
    EXPECT_TRUE(list.empty());
}

TEST(OnceRead, RecordEndsUpHoldingTheLastBlock) {
    RecordList<VarInfo> list;
    VarInfo entry = Request(AreaD, "100", 150, 9);
    // The blocks start at 100, 164 and 228, and the record is left holding the third. A caller
    // that still needs the original start, count or station has to copy the record before queuing
    // it.
    Queue(list, entry, Settings(64, false, 3));
    EXPECT_EQ(entry.station, 3);
    EXPECT_EQ(entry.extra1, 0);
    EXPECT_EQ(entry.extra2, 0);
    EXPECT_EQ(entry.startIndex, 228);
    EXPECT_EQ(entry.count, 22);

    VarInfo own = Request(AreaM, "13", 3, 9);
    // With m 1 the two groups at 8 and 16 become separate blocks, so the record ends at 16 with
    // count 1.
    Queue(list, own, Settings(1, true, 3));
    EXPECT_EQ(own.station, 9); // per-variable stations keep the record's own
    EXPECT_EQ(own.startIndex, 16);
    EXPECT_EQ(own.count, 1);
}

TEST(OnceRead, NothingToQueueLeavesTheListAndReturnsItsSize) {
    RecordList<VarInfo> list;
    VarInfo first = Request(AreaD, "0", 2);
    Queue(list, first, Settings(64, false));
    // Two ways to have nothing to read follow: a count of 0, and a start beyond the last register,
    // R8071. Both addresses are valid, so the list's size comes back and not 0.
    VarInfo empty = Request(AreaR, "10", 0);
    EXPECT_EQ(Queue(list, empty, Settings(64, false)), 1);
    VarInfo outside = Request(AreaR, "10000", 4);
    EXPECT_EQ(Queue(list, outside, Settings(64, false)), 1);
    EXPECT_EQ(Blocks(list), (std::vector<Block>{{0, 2}}));
}

TEST(OnceRead, DefaultStationMakesRequestsOfOtherStationsCollapse) {
    RecordList<VarInfo> list;
    VarInfo a = Request(AreaD, "100", 4, 4);
    VarInfo b = Request(AreaD, "100", 4, 9);
    EXPECT_EQ(Queue(list, a, Settings(64, false, 2)), 1);
    // The record's station 9 is replaced by 2 before the duplicate test, which makes this block
    // equal to the one already queued from station 4.
    EXPECT_EQ(Queue(list, b, Settings(64, false, 2)), 1);
    EXPECT_EQ(list.at(0).station, 2);
}

TEST(OnceRead, PerVariableStationsKeepRequestsApart) {
    RecordList<VarInfo> list;
    VarInfo a = Request(AreaD, "100", 4, 4);
    VarInfo b = Request(AreaD, "100", 4, 9);
    // Passes a default station of 2 that must not show up in either entry.
    EXPECT_EQ(Queue(list, a, Settings(64, true, 2)), 1);
    EXPECT_EQ(Queue(list, b, Settings(64, true, 2)), 2);
    EXPECT_EQ(list.at(0).station, 4);
    EXPECT_EQ(list.at(1).station, 9);
}

TEST(OnceRead, BlockAlreadyQueuedAnywhereIsSkipped) {
    RecordList<VarInfo> list;
    VarInfo other = Request(AreaR, "0", 1, 7, 5, 5);
    Queue(list, other, Settings(64, false));
    VarInfo first = Request(AreaD, "100", 150);
    Queue(list, first, Settings(64, false));
    // One block of the other owner at the head, then three for D100 x150.
    ASSERT_EQ(list.size(), 4);

    // Same owner again, partly overlapping: blocks equal to queued ones (not
    // the head) are skipped, the new one is appended.
    VarInfo again = Request(AreaD, "164", 128);
    // D164 x128 is cut into 164 x64 and 228 x64. The first equals a queued block; the second
    // shares its start with 228 x22 but differs in count, so it is appended although the two
    // overlap.
    EXPECT_EQ(Queue(list, again, Settings(64, false)), 5);
    EXPECT_EQ(Blocks(list), (std::vector<Block>{{0, 1}, {100, 64}, {164, 64}, {228, 22}, {228, 64}}));

    // Identical to the head: nothing added.
    VarInfo head = Request(AreaR, "0", 1, 7, 5, 5);
    EXPECT_EQ(Queue(list, head, Settings(64, false)), 5);
}

TEST(OnceRead, OwnerPairIsPartOfTheDuplicateTest) {
    RecordList<VarInfo> list;
    VarInfo a = Request(AreaD, "100", 4, 1, 1, 2);
    // Differs from the first request in the owner alone, and the next one in the item alone, so
    // both halves of the pair are tested separately.
    VarInfo otherOwner = Request(AreaD, "100", 4, 1, 3, 2);
    VarInfo otherItem = Request(AreaD, "100", 4, 1, 1, 3);
    Queue(list, a, Settings(64, false));
    EXPECT_EQ(Queue(list, otherOwner, Settings(64, false)), 2);
    EXPECT_EQ(Queue(list, otherItem, Settings(64, false)), 3);
}

TEST(OnceRead, FullListQueuesARequestWholeOrNotAtAll) {
    RecordList<VarInfo> list;
    // Each filler has its own owner, otherwise the identical reads of R0 would collapse into a
    // single entry and the list would not fill up.
    for (int i = 0; i < kListEntryLimit - 2; ++i) {
        VarInfo filler = Request(AreaR, "0", 1, 1, 1000 + i, 0);
        Queue(list, filler, Settings(64, false));
    }
    // Pins the limit at 1024 as a number. Changing kListEntryLimit means changing this value and
    // the 1024s below too.
    ASSERT_EQ(list.size(), 1022);

    // Three blocks, room for two: none is queued.
    bool queued = true;
    VarInfo entry = Request(AreaD, "100", 150);
    EXPECT_EQ(Queue(list, entry, Settings(64, false), &queued), 1022);
    EXPECT_FALSE(queued);
    // The record is the working copy of every block, also when none is queued.
    EXPECT_EQ(entry.startIndex, 228);
    EXPECT_EQ(entry.count, 22);

    // D2000 x70 becomes 64 + 6 registers, two blocks that fill the last two places exactly.
    VarInfo two = Request(AreaD, "2000", 70);
    EXPECT_EQ(Queue(list, two, Settings(64, false), &queued), 1024);
    EXPECT_TRUE(queued);
    EXPECT_EQ(list.at(1022).startIndex, 2000);
    EXPECT_EQ(list.at(1023).startIndex, 2064);

    // A request whose blocks are all queued already needs no room.
    VarInfo same = Request(AreaD, "2000", 70);
    EXPECT_EQ(Queue(list, same, Settings(64, false), &queued), 1024);
    // True means that the request's blocks are in the list, not that this call added them.
    EXPECT_TRUE(queued);
}

TEST(OnceRead, NothingReadableIsNotQueued) {
    for (const auto &c :
         {std::make_pair(AreaD, "0"), std::make_pair(AreaM, "3000"), std::make_pair(AreaDRC, "257")}) {
        SCOPED_TRACE(c.second);
        RecordList<VarInfo> list;
        // Starts as true so that the check below proves that false was written.
        bool queued = true;
        // The D request asks for 0 registers; the other two ask for 2 elements but start past the
        // ends of their areas, M2001 and DRC255.
        VarInfo entry = Request(c.first, c.second, c.first == AreaD ? 0 : 2);
        EXPECT_EQ(Queue(list, entry, Settings(64, false), &queued), 0);
        EXPECT_FALSE(queued);
        EXPECT_TRUE(list.empty());
    }
}

TEST(OnceRead, PerStationStationOutsideAByteIsInvalid) {
    for (int station : {-1, 256, 1000}) {
        SCOPED_TRACE(station);
        RecordList<VarInfo> list;
        VarInfo entry = Request(AreaD, "100", 2, station);
        OnceReadPlan plan;
        // Calls the prepare step directly, since the check result itself matters here and not the
        // list size that Queue makes of it.
        EXPECT_EQ(PrepareOnceRead(entry, Settings(64, true), plan), OnceReadCheck::InvalidAddress);
        EXPECT_EQ(entry.extra1, 31); // the record is not touched
        EXPECT_EQ(entry.station, station);
    }
    // Stations 0 and 255 are stations; the default mode ignores the record's own.
    VarInfo edge = Request(AreaD, "100", 2, 255);
    OnceReadPlan plan;
    EXPECT_EQ(PrepareOnceRead(edge, Settings(64, true), plan), OnceReadCheck::Planned);
    VarInfo ignored = Request(AreaD, "100", 2, 999);
    // 999 would be refused with per-variable stations, but is accepted here because the default
    // station replaces it.
    EXPECT_EQ(PrepareOnceRead(ignored, Settings(64, false), plan), OnceReadCheck::Planned);
}

} // namespace

namespace {

// A request that needs more blocks than a list may hold is never queued,
// and its blocks are not even listed (an area type without an area keeps
// the host's count: 2^31 - 1 blocks of one unit).
TEST(OnceRead, MoreBlocksThanAListHoldsQueueNothing) {
    RecordList<VarInfo> list;
    bool queued = true;
    VarInfo huge = Request(12, "0", INT_MAX);
    EXPECT_EQ(Queue(list, huge, Settings(1, false), &queued), 0);
    EXPECT_FALSE(queued);
    // With m 1 each register takes a block, so this is 1025 blocks, one too many. D has 4096
    // registers, so the end of the area does not shorten the request first.
    VarInfo many = Request(AreaD, "0", kListEntryLimit + 1);
    EXPECT_EQ(Queue(list, many, Settings(1, false), &queued), 0);
    EXPECT_FALSE(queued);
    // Exactly as many blocks as the limit. They fit because the two refused requests above left
    // the list empty.
    VarInfo most = Request(AreaD, "0", kListEntryLimit);
    EXPECT_EQ(Queue(list, most, Settings(1, false), &queued), kListEntryLimit);
    EXPECT_TRUE(queued);
}

} // namespace
