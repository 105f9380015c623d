// Address conversion and the write queue's entry rules.
#include "lists/list_ops.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

using namespace fatek;

namespace {

// ---------------------------------------------------------------------------
// AddressToIndex

struct AddressCase {
    int areaType;
    const char *text;
    int index;
};

const AddressCase kAddressCases[] = {
    {AreaDRC, "200", 0},       // DRC200 is counter index 0
    {AreaDRC, "255", 55},      //
    {AreaDRC, "257", 57},      // last counter of the area
    {AreaDRC, "300", 100},     // beyond the area: still converted, the callers refuse it
    {AreaDRC, "199", -1},      // below DRC200: invalid
    {AreaDRC, "0", -1},        //
    {AreaDRC, "-200", -1},     //
    {AreaDRC, "abc", -1},      // not a number converts to 0, which is below 200
    {AreaDRC, "", -1},         //
    {AreaR, "abc", 0},         // not a number: element 0
    {AreaR, "-5", -5},         // negative values pass through
    {AreaX, "1000", 1000},     //
    {AreaD, "0100", 100},      // leading zeros are decimal, not octal
    {AreaD, "0x10", 0},        // base 10 only
    {AreaD, "12a", 0},         // trailing garbage makes the whole text invalid
    {AreaD, "99999999999", 0}, // does not fit 32 bits: invalid, element 0
    {AreaM, "", 0},            //
    {AreaF, "2147483647", 2147483647},
    {12, "77", 77}, // unknown area types convert like the word areas
    {-1, "8", 8},   //
};

class AddressToIndexTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(AddressToIndexTest, ConvertsTheDecimalText) {
    const AddressCase &c = GetParam();
    EXPECT_EQ(AddressToIndex(c.areaType, QString::fromLatin1(c.text)), c.index)
        << "area " << c.areaType << " text '" << c.text << "'";
}

INSTANTIATE_TEST_SUITE_P(Table, AddressToIndexTest, ::testing::ValuesIn(kAddressCases));

// ---------------------------------------------------------------------------
// AppendWriteEntry

VarInfo Write(int station, int area, int start, int count, int owner = 0, const char *payload = "") {
    VarInfo v;
    v.ownerId = owner;
    v.ownerItem = owner + 100;
    v.requestKind = RequestWrite;
    v.linkId = 3;
    v.varName = QStringLiteral("w%1").arg(owner);
    v.addressText = QString::number(start);
    v.areaType = area;
    v.startIndex = start;
    v.station = station;
    v.count = count;
    v.payload = QByteArray(payload);
    return v;
}

void ExpectSameRecord(const VarInfo &a, const VarInfo &b) {
    EXPECT_EQ(a.ownerId, b.ownerId);
    EXPECT_EQ(a.ownerItem, b.ownerItem);
    EXPECT_EQ(a.requestKind, b.requestKind);
    EXPECT_EQ(a.forwardMode, b.forwardMode);
    EXPECT_EQ(a.linkId, b.linkId);
    EXPECT_EQ(a.resultCode, b.resultCode);
    EXPECT_EQ(a.varName, b.varName);
    EXPECT_EQ(a.addressText, b.addressText);
    EXPECT_EQ(a.areaType, b.areaType);
    EXPECT_EQ(a.startIndex, b.startIndex);
    EXPECT_EQ(a.station, b.station);
    EXPECT_EQ(a.count, b.count);
    EXPECT_EQ(a.extra1, b.extra1);
    EXPECT_EQ(a.extra2, b.extra2);
    EXPECT_EQ(a.payload, b.payload);
}

TEST(AppendWriteEntry, EmptyListAppends) {
    RecordList<VarInfo> list;
    const VarInfo a = Write(1, AreaD, 100, 2, 1, "ab");
    EXPECT_EQ(AppendWriteEntry(list, a, 0), 1);
    ASSERT_EQ(list.size(), 1);
    ExpectSameRecord(list.at(0), a);
}

TEST(AppendWriteEntry, SecondWriteToTheHeadsTargetIsAppended) {
    // With one entry the list holds only the head, which may be in flight.
    RecordList<VarInfo> list;
    const VarInfo a = Write(1, AreaD, 100, 2, 1, "ab");
    const VarInfo b = Write(1, AreaD, 100, 2, 2, "cd");
    AppendWriteEntry(list, a, 0);
    EXPECT_EQ(AppendWriteEntry(list, b, 0), 2);
    ASSERT_EQ(list.size(), 2);
    ExpectSameRecord(list.at(0), a);
    ExpectSameRecord(list.at(1), b);
}

TEST(AppendWriteEntry, PendingEntryForTheTargetTakesTheNewWriteInPlace) {
    RecordList<VarInfo> list;
    const VarInfo a = Write(1, AreaD, 100, 2, 1, "ab");
    const VarInfo b = Write(1, AreaM, 7, 1, 2, "\x01");
    AppendWriteEntry(list, a, 0);
    AppendWriteEntry(list, b, 0);

    // Same target as b; every other field differs.
    VarInfo c = Write(1, AreaM, 7, 1, 9, "\x02");
    c.requestKind = 4;
    c.forwardMode = FormatForward;
    c.linkId = 8;
    c.resultCode = 5;
    c.varName = QStringLiteral("newer");
    c.addressText = QStringLiteral("0007");
    c.extra1 = 11;
    c.extra2 = 12;
    EXPECT_EQ(AppendWriteEntry(list, c, 0), 2);
    ASSERT_EQ(list.size(), 2);
    ExpectSameRecord(list.at(0), a);
    ExpectSameRecord(list.at(1), c);
}

TEST(AppendWriteEntry, HeadIsNeverReplaced) {
    RecordList<VarInfo> list;
    const VarInfo a = Write(1, AreaD, 100, 2, 1, "ab");
    const VarInfo b = Write(1, AreaD, 200, 2, 2, "cd");
    const VarInfo c = Write(1, AreaD, 100, 2, 3, "ef"); // matches only the head
    AppendWriteEntry(list, a, 0);
    AppendWriteEntry(list, b, 0);
    EXPECT_EQ(AppendWriteEntry(list, c, 0), 3);
    ASSERT_EQ(list.size(), 3);
    ExpectSameRecord(list.at(0), a);
    ExpectSameRecord(list.at(1), b);
    ExpectSameRecord(list.at(2), c);
}

TEST(AppendWriteEntry, OnlyTheFirstMatchAfterTheHeadIsReplaced) {
    RecordList<VarInfo> list;
    const VarInfo a = Write(1, AreaD, 100, 2, 1, "ab");
    const VarInfo b = Write(1, AreaD, 100, 2, 2, "cd");
    const VarInfo c = Write(1, AreaD, 200, 2, 3, "ef");
    const VarInfo e = Write(1, AreaD, 100, 2, 5, "ij");
    list.append(a);
    list.append(b);
    list.append(c);
    list.append(e);
    const VarInfo d = Write(1, AreaD, 100, 2, 4, "gh");
    // b is replaced; e (later, same target) then overlaps it, so b goes and
    // d is appended instead.
    EXPECT_EQ(AppendWriteEntry(list, d, 0), 4);
    ExpectSameRecord(list.at(0), a);
    ExpectSameRecord(list.at(1), c);
    ExpectSameRecord(list.at(2), e);
    ExpectSameRecord(list.at(3), d);
}

// Whatever pending writes lie between, the newest value of an element is
// the last one sent: a replacement in place never goes out before an older
// pending write that overlaps it.
struct LastWriteCase {
    const char *what;
    std::vector<VarInfo> pending; // head first
    VarInfo newer;
    std::vector<int> order; // owners of the entries after the call; the newer write is owner 9
};

std::ostream &operator<<(std::ostream &os, const LastWriteCase &c) {
    return os << c.what;
}

class LastWriteWins : public ::testing::TestWithParam<LastWriteCase> {};

TEST_P(LastWriteWins, NewerValuesAreSentAfterOverlappingOlderOnes) {
    const LastWriteCase &c = GetParam();
    RecordList<VarInfo> list;
    for (const VarInfo &v : c.pending)
        list.append(v);
    AppendWriteEntry(list, c.newer, 0);
    std::vector<int> owners;
    for (int i = 0; i < list.size(); ++i)
        owners.push_back(list.at(i).ownerId);
    EXPECT_EQ(owners, c.order);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LastWriteWins,
    ::testing::Values(
        // The measured case: D0, D100-101 = 1,1, D101 = 2, then D100-101 = 3,3.
        LastWriteCase{"D100:2 over a later D101",
                      {Write(1, AreaD, 0, 1, 1, "aa"), Write(1, AreaD, 100, 2, 2, "bbbb"),
                       Write(1, AreaD, 101, 1, 3, "cc")},
                      Write(1, AreaD, 100, 2, 9, "dddd"),
                      {1, 3, 9}},
        LastWriteCase{"a later write of another station does not overlap",
                      {Write(1, AreaD, 0, 1, 1, "aa"), Write(1, AreaD, 100, 2, 2, "bbbb"),
                       Write(2, AreaD, 101, 1, 3, "cc")},
                      Write(1, AreaD, 100, 2, 9, "dddd"),
                      {1, 9, 3}},
        LastWriteCase{"a later write of another area does not overlap",
                      {Write(1, AreaD, 0, 1, 1, "aa"), Write(1, AreaD, 100, 2, 2, "bbbb"),
                       Write(1, AreaR, 101, 1, 3, "cc")},
                      Write(1, AreaD, 100, 2, 9, "dddd"),
                      {1, 9, 3}},
        LastWriteCase{"a later write just past the end does not overlap",
                      {Write(1, AreaD, 0, 1, 1, "aa"), Write(1, AreaD, 100, 2, 2, "bbbb"),
                       Write(1, AreaD, 102, 1, 3, "cc")},
                      Write(1, AreaD, 100, 2, 9, "dddd"),
                      {1, 9, 3}},
        LastWriteCase{"a later write ending on the first element overlaps",
                      {Write(1, AreaD, 0, 1, 1, "aa"), Write(1, AreaD, 100, 2, 2, "bbbb"),
                       Write(1, AreaD, 98, 3, 3, "cccccc")},
                      Write(1, AreaD, 100, 2, 9, "dddd"),
                      {1, 3, 9}},
        LastWriteCase{"an earlier overlapping write keeps the replacement in place",
                      {Write(1, AreaD, 0, 1, 1, "aa"), Write(1, AreaD, 101, 1, 3, "cc"),
                       Write(1, AreaD, 100, 2, 2, "bbbb"), Write(1, AreaD, 500, 1, 4, "ee")},
                      Write(1, AreaD, 100, 2, 9, "dddd"),
                      {1, 3, 9, 4}},
        LastWriteCase{
            "points: one point each",
            {Write(1, AreaM, 0, 1, 1, "a"), Write(1, AreaM, 7, 1, 2, "b"), Write(1, AreaM, 7, 1, 3, "c")},
            Write(1, AreaM, 7, 1, 9, "d"),
            {1, 3, 9}},
        LastWriteCase{"a later counter write over the same counter",
                      {Write(1, AreaDRC, 0, 2, 1, "aaaa"), Write(1, AreaDRC, 3, 4, 2, "bbbbbbbb"),
                       Write(1, AreaDRC, 4, 2, 3, "cccc")},
                      Write(1, AreaDRC, 3, 4, 9, "dddddddd"),
                      {1, 3, 9}}));

// The target is station, area, start and count; nothing else is compared.
struct TargetCase {
    const char *what;
    VarInfo newer;
    bool replaces;
};

TEST(AppendWriteEntry, TargetIsStationAreaStartAndCount) {
    const VarInfo pending = Write(4, AreaR, 50, 3, 2, "xyz123");
    VarInfo otherPayload = Write(4, AreaR, 50, 3, 2, "000000");
    VarInfo otherOwner = Write(4, AreaR, 50, 3, 7, "xyz123");
    VarInfo otherKind = pending;
    otherKind.requestKind = RequestRead;
    VarInfo otherLink = pending;
    otherLink.linkId = 99;
    const TargetCase cases[] = {
        {"payload differs", otherPayload, true},
        {"owner differs", otherOwner, true},
        {"requestKind differs", otherKind, true},
        {"linkId differs", otherLink, true},
        {"station differs", Write(5, AreaR, 50, 3, 2, "xyz123"), false},
        {"area differs", Write(4, AreaD, 50, 3, 2, "xyz123"), false},
        {"start differs", Write(4, AreaR, 51, 3, 2, "xyz123"), false},
        {"count differs", Write(4, AreaR, 50, 2, 2, "xyz1"), false},
    };
    for (const TargetCase &c : cases) {
        SCOPED_TRACE(c.what);
        RecordList<VarInfo> list;
        const VarInfo head = Write(1, AreaD, 0, 1, 1, "hh");
        list.append(head);
        list.append(pending);
        const int size = AppendWriteEntry(list, c.newer, 0);
        if (c.replaces) {
            EXPECT_EQ(size, 2);
            ExpectSameRecord(list.at(1), c.newer);
        } else {
            EXPECT_EQ(size, 3);
            ExpectSameRecord(list.at(1), pending);
            ExpectSameRecord(list.at(2), c.newer);
        }
        ExpectSameRecord(list.at(0), head);
    }
}

TEST(AppendWriteEntry, DirectPathAlwaysAppends) {
    RecordList<VarInfo> list;
    const VarInfo a = Write(1, AreaD, 100, 2, 1, "ab");
    const VarInfo b = Write(1, AreaD, 100, 2, 2, "cd");
    AppendWriteEntry(list, a, 1);
    AppendWriteEntry(list, b, 1);
    const VarInfo c = Write(1, AreaD, 100, 2, 3, "ef"); // would replace b on the filtered path
    EXPECT_EQ(AppendWriteEntry(list, c, 1), 3);
    ExpectSameRecord(list.at(1), b);
    ExpectSameRecord(list.at(2), c);
}

class FullWriteList : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < kListEntryLimit; ++i)
            list.append(Write(1, AreaD, i, 1, i, "00"));
    }
    RecordList<VarInfo> list;
};

TEST_F(FullWriteList, FilteredWriteWithoutMatchIsDropped) {
    const VarInfo extra = Write(1, AreaD, 5000, 1, 1, "zz");
    EXPECT_EQ(AppendWriteEntry(list, extra, 0), 1024);
    ASSERT_EQ(list.size(), 1024);
    ExpectSameRecord(list.last(), Write(1, AreaD, 1023, 1, 1023, "00"));
}

TEST_F(FullWriteList, EveryValueOfDirectOtherThanOneFilters) {
    for (int direct : {0, 2, -1, 100}) {
        SCOPED_TRACE(direct);
        EXPECT_EQ(AppendWriteEntry(list, Write(1, AreaD, 5000, 1, 1, "zz"), direct), 1024);
    }
}

TEST_F(FullWriteList, MatchIsStillReplacedWhenFull) {
    const VarInfo newer = Write(1, AreaD, 700, 1, 77, "nw");
    EXPECT_EQ(AppendWriteEntry(list, newer, 0), 1024);
    ExpectSameRecord(list.at(700), newer);
}

TEST_F(FullWriteList, DirectWriteGoesPastTheLimit) {
    const VarInfo extra = Write(1, AreaD, 5000, 1, 1, "zz");
    EXPECT_EQ(AppendWriteEntry(list, extra, 1), 1025);
    ExpectSameRecord(list.last(), extra);
}

} // namespace
