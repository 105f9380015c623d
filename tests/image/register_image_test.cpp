// The register image on its own: replies decoded into it, host reads and
// writes, the per-station table and the ends of the areas.
#include "image/register_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

using namespace fatek;

namespace {

// A read frame as the read encoders leave it: the data field from
// position 6, `dataLength` characters long.
SendFrame ReadFrame(int area, int start, int dataLength, int station = 1) {
    // A reply here is 6 characters in front of the data, the data field, then 2 checksum
    // characters and ETX, so its whole length is dataLength + 9: a field of 8 characters makes a
    // reply of 17.
    SendFrame f;
    f.replyDataOffset = 6;
    f.replyDataLength = dataLength;
    f.replyLength = dataLength + 9;
    f.request.areaType = area;
    f.request.startIndex = start;
    f.request.station = station;
    f.request.requestKind = RequestRead;
    return f;
}

// A reply around a data field; the envelope is never looked at.
QByteArray ReplyWith(const QByteArray &data) {
    // The literal is cut after \x02 because a hex escape swallows each hex digit that follows it;
    // "\x020146" would be read as one escape. The checksum characters are fixed and do not match
    // the data, which does no harm as long as the decoder leaves the envelope alone.
    return QByteArray("\x02"
                      "0146"
                      "0") +
           data + "C7\x03";
}

// Count and payload are set independently of each other, so a test can pass a payload that is
// shorter or longer than the count asks for.
VarInfo WriteOf(int area, int start, int count, const QByteArray &payload, int station = 1) {
    VarInfo v;
    v.requestKind = RequestWrite;
    v.areaType = area;
    v.startIndex = start;
    v.count = count;
    v.station = station;
    v.payload = payload;
    return v;
}

QByteArray Bytes(std::initializer_list<int> values) {
    QByteArray out;
    for (int v : values)
        out.append(static_cast<char>(v));
    return out;
}

// Fixture around one RegisterImage. The three helpers hide the argument order of the image's own
// methods and default to the one-station store (perVar false) and station 1. GoogleTest builds a
// new fixture object for each test, so no values or records carry over between tests.
class Image : public ::testing::Test {
protected:
    // Takes the same path as a PLC reply: the frame gives area, start and data length,
    // DecodeReadReply turns the characters into values, and StoreValues puts them into the image.
    // The data length is taken from `data`, so frame and reply agree; tests where they must differ
    // build the frame themselves.
    void Store(int area, int start, const QByteArray &data, bool perVar = false, int station = 1) {
        const SendFrame f = ReadFrame(area, start, data.size(), station);
        image->StoreValues(DecodeReadReply(f, ReplyWith(data)), perVar);
    }
    // `data` is taken by value and returned, so a test can pass in old contents and see what
    // ReadValues overwrote, kept or appended without its own array being changed. Count and
    // station come in a different order than in ReadValues.
    QByteArray Read(int area, int index, int count, bool perVar = false, int station = 1,
                    QByteArray data = QByteArray()) {
        image->ReadValues(area, index, station, data, count, perVar);
        return data;
    }
    void Write(int area, int start, int count, const QByteArray &payload, bool perVar = false,
               int station = 1) {
        image->WriteLocalRegister(WriteOf(area, start, count, payload, station), perVar);
    }

    std::unique_ptr<RegisterImage> image = std::make_unique<RegisterImage>();
};

// ---------------------------------------------------------------------------
// Replies, one station

TEST_F(Image, StartsZero) {
    // Looks at the first and the last word of each bit area, then at the last register of each
    // word area and the last counter, so storage that is cleared only in part shows up at its
    // ends.
    for (int a = 0; a < kBitAreaCount; ++a) {
        EXPECT_EQ(image->BitWord(a, 0), 0);
        EXPECT_EQ(image->BitWord(a, kBitAreaWords - 1), 0);
    }
    for (int a = 0; a < kWordAreaCount; ++a)
        EXPECT_EQ(image->Register(a, 9999), 0);
    EXPECT_EQ(image->Counter(57), 0u);
    EXPECT_EQ(image->ExtRegisterCount(), 0);
}

// One reply and what it must leave in the image. The values are 32 bits wide so that one field
// serves bit words, registers and counters alike.
struct WordStore {
    int area;
    int start;
    const char *data;
    int firstWord; // bit word, register or counter index of element 0
    std::vector<uint32_t> values;
};

// For the bit areas firstWord is start / 16: M160 is word 10, and S19984 is word 1249, the last
// one. X, Y, M and S send 4 hex digits per 16 points, most significant first. T and C send one
// character per point, lowest point first, so "1000000000000001" sets bits 0 and 15 and gives
// 0x8001. A register takes 4 digits, a counter 8: "0001E240" is 123456.
const WordStore kStores[] = {
    {AreaX, 0, "00FF", 0, {0x00FF}},
    {AreaX, 16, "8001", 1, {0x8001}},
    {AreaY, 32, "12340001", 2, {0x1234, 0x0001}},
    {AreaM, 160, "FFFE", 10, {0xFFFE}},
    {AreaS, 19984, "C003", 1249, {0xC003}},
    {AreaT, 0, "1000000000000001", 0, {0x8001}},
    {AreaC,
     16,
     "0100000000000000"
     "1111111111111111",
     1,
     {0x0002, 0xFFFF}},
    {AreaR, 0, "0001", 0, {0x0001}},
    {AreaD, 100, "1234ABCD", 100, {0x1234, 0xABCD}},
    {AreaD, 7, "abcd", 7, {0xABCD}}, // lower-case digits
    {AreaRT, 255, "7FFF", 255, {0x7FFF}},
    {AreaRC, 9999, "8000", 9999, {0x8000}},
    {AreaF, 3, "0F0F00FF", 3, {0x0F0F, 0x00FF}},
    {AreaDRC, 0, "0001E240", 0, {123456}},
    {AreaDRC, 5, "FFFFFFFF00000001", 5, {0xFFFFFFFF, 1}},
    {AreaDRC, 57, "89ABCDEF", 57, {0x89ABCDEF}},
};

// The rows share one image and each is checked right after its own store. The read at the end
// relies on the row that stored 8001 at X16.
TEST_F(Image, StoresEveryAreaType) {
    for (const WordStore &s : kStores) {
        SCOPED_TRACE(::testing::Message() << "area " << s.area << " start " << s.start << " " << s.data);
        Store(s.area, s.start, QByteArray(s.data));
        for (size_t i = 0; i < s.values.size(); ++i) {
            const int at = s.firstWord + static_cast<int>(i);
            // Each kind of area has its own accessor. Register counts word areas from AreaR, so
            // index 0 is R, 1 is D and 2 is RT; the bare 1 and 2 in later tests mean the same.
            if (IsBitArea(s.area))
                EXPECT_EQ(image->BitWord(s.area, at), s.values[i]);
            else if (IsWordArea(s.area))
                EXPECT_EQ(image->Register(s.area - AreaR, at), s.values[i]);
            else
                EXPECT_EQ(image->Counter(at), s.values[i]);
        }
    }
    // WX16 = 8001: X16 and X31 on, X17..X30 off.
    EXPECT_EQ(Read(AreaX, 16, 16), Bytes({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
}

TEST_F(Image, WordViewReplyReplacesWholeWords) {
    Write(AreaM, 0, 16, QByteArray(16, '\x01'));
    // The sixteen points are on beforehand, so a store that only added bits would leave 0xFFFF; a
    // reply must also turn points off.
    Store(AreaM, 0, "0001");
    EXPECT_EQ(image->BitWord(AreaM, 0), 0x0001);
}

TEST_F(Image, DigitsBeyondHexKeepTheirLowBitsExceptInContacts) {
    // The digits are 1, 16, 2 and 3. Keeping the low four bits of each gives 1, 0, 2, 3, and no
    // carry from the 16 reaches the digit before it.
    Store(AreaD, 0, "1G23"); // 'G' is digit value 16, reduced to 0
    EXPECT_EQ(image->Register(AreaD - AreaR, 0), 0x1023);
    // The first character has weight 1, so '2' adds 2 to the sum: bit 1 is set and bit 0 is not.
    // The result is T1 on and T0 off.
    Store(AreaT, 0, "2000000000000000"); // '2' enters the contact sum in full
    EXPECT_EQ(image->BitWord(AreaT, 0), 0x0002);
}

TEST_F(Image, OnlyCompleteElementsInsideTheReplyAreStored) {
    // Known old values make it visible which registers the shortened replies below replace and
    // which they leave.
    Store(AreaD, 200, "11112222"); // old values
    // The reply array lacks its checksum and ETX: the data field is whole.
    SendFrame f = ReadFrame(AreaD, 200, 8);
    image->StoreValues(DecodeReadReply(f, QByteArray("\x02"
                                                     "0146"
                                                     "0"
                                                     "AAAABBBB")),
                       false);
    // The array is 14 characters long while the frame announces 17, yet the data field from 6 to
    // 13 is complete, so both registers are taken.
    EXPECT_EQ(image->Register(1, 200), 0xAAAA);
    EXPECT_EQ(image->Register(1, 201), 0xBBBB);
    // Cut after 6 of 8 characters: only the first register.
    image->StoreValues(DecodeReadReply(f, QByteArray("\x02"
                                                     "0146"
                                                     "0"
                                                     "CCCCDD")),
                       false);
    // Six characters hold one register of four digits and half of the next. The half is dropped as
    // a whole: D201 keeps BBBB instead of getting a value made from "DD".
    EXPECT_EQ(image->Register(1, 200), 0xCCCC);
    EXPECT_EQ(image->Register(1, 201), 0xBBBB);
}

TEST_F(Image, DataLengthFromTheFrameBoundsTheStore) {
    // The frame asked for one register and the reply carries two. The frame's length decides, so
    // characters beyond it cannot reach D301, which nobody requested.
    SendFrame f = ReadFrame(AreaD, 300, 4);
    image->StoreValues(DecodeReadReply(f, ReplyWith("12345678")), false);
    EXPECT_EQ(image->Register(1, 300), 0x1234);
    EXPECT_EQ(image->Register(1, 301), 0);
}

// The whole reply is dropped, including its second counter, which would land on counter 0.
// Register and bit replies behave differently: from a negative start they still store the elements
// that lie inside the area.
TEST_F(Image, CounterReplyFromANegativeStartStoresNothing) {
    Store(AreaDRC, -1, "0000000100000002");
    EXPECT_EQ(image->Counter(0), 0u);
    EXPECT_EQ(image->Counter(1), 0u);
}

// 12 and -1 are no area types. In the one-station store the first bit word and first register must
// stay zero, and in the per-station store no record may appear for such an area.
TEST_F(Image, UnknownAreaTypeStoresNothing) {
    Store(12, 0, "FFFF");
    Store(-1, 0, "FFFF");
    EXPECT_EQ(image->BitWord(0, 0), 0);
    EXPECT_EQ(image->Register(0, 0), 0);
    Store(12, 0, "FFFF", true);
    EXPECT_EQ(image->ExtRegisterCount(), 0);
}

// A bit reply carries word i as points S + 16i .. S + 16i + 15, wherever S
// lies: a host's own entry may start between two words.
TEST_F(Image, BitReplyFromAStartBetweenWordsLandsOnItsPoints) {
    Write(AreaM, 0, 8, QByteArray(8, '\x01')); // M0..M7 on
    Store(AreaM, 8, "FFFF");                   // M8..M23
    // Word 0 is put together from two sources: M0 to M7 from the earlier write and M8 to M15 from
    // the reply. The reply's upper half becomes M16 to M23, the low byte of word 1, and M24 and up
    // stay off.
    EXPECT_EQ(image->BitWord(AreaM, 0), 0xFFFF);
    EXPECT_EQ(image->BitWord(AreaM, 1), 0x00FF);
    EXPECT_EQ(Read(AreaM, 22, 4), Bytes({1, 1, 0, 0}));

    // "8001" turns on Y24 and Y39, "0001" turns on Y40. Word 1 starts at Y16, so Y24 is its bit 8
    // (0x0100); word 2 starts at Y32, so Y39 and Y40 are its bits 7 and 8 (0x0180).
    Store(AreaY, 24, "80010001"); // Y24..Y39, Y40..Y55
    EXPECT_EQ(Read(AreaY, 23, 3), Bytes({0, 1, 0}));
    EXPECT_EQ(Read(AreaY, 38, 4), Bytes({0, 1, 1, 0}));
    EXPECT_EQ(image->BitWord(AreaY, 1), 0x0100);
    EXPECT_EQ(image->BitWord(AreaY, 2), 0x0180);
}

TEST_F(Image, ContactReplyFromAStartBetweenWordsLandsOnItsPoints) {
    // T0 to T15 are on first, so the reply from T8 has to clear T9 to T15 and must leave T0 to T7,
    // which share their word, alone.
    Write(AreaT, 0, 16, QByteArray(16, '\x01'));
    Store(AreaT, 8,
          "1000000000000001"
          "0100000000000000"); // T8 and T23; T25
    EXPECT_EQ(Read(AreaT, 0, 8), QByteArray(8, '\x01'));
    EXPECT_EQ(Read(AreaT, 8, 18), Bytes({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1}));
    EXPECT_EQ(Read(AreaT, 26, 16), QByteArray(16, '\0'));
}

// ---------------------------------------------------------------------------
// Replies per station

TEST_F(Image, PerStationBitReplyGoesIntoGroupsOfEightPoints) {
    // The 16 points from M8 fall into two groups of eight. The low byte of 8001 goes to the group
    // at M8 as 0x01, the high byte to the group at M16 as 0x80.
    Store(AreaM, 8, "8001", true, 3); // M8 and M23 of station 3
    EXPECT_EQ(image->ExtRegisterCount(), 2);
    // FindExtRegister adds a record when it finds none, so a lookup alone proves nothing about
    // what was stored. The count is checked again after both lookups: still 2 means that both
    // records were there already.
    const ExtRegister &g8 = image->ExtRegisterAt(image->FindExtRegister(3, AreaM, 8));
    const ExtRegister &g16 = image->ExtRegisterAt(image->FindExtRegister(3, AreaM, 16));
    EXPECT_EQ(g8.value().at(0), '\x01');
    EXPECT_EQ(g16.value().at(0), '\x80');
    EXPECT_EQ(image->ExtRegisterCount(), 2);
    EXPECT_EQ(image->BitWord(AreaM, 0), 0); // the one-station store is left alone
    EXPECT_EQ(image->BitWord(AreaM, 1), 0);
    EXPECT_EQ(Read(AreaM, 7, 18, true, 3), Bytes({0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}));
}

TEST_F(Image, PerStationReplyStoresEverythingItCarries) {
    // A request of one group from M8 asks the PLC for a 16-point word: both
    // groups that word carries are stored, and a second word too.
    Store(AreaX, 8,
          "00FF"
          "FF00",
          true, 2);
    // The low byte of each word comes first in point order: 00FF turns on X8 to X15, and FF00
    // turns on X32 to X39.
    EXPECT_EQ(Read(AreaX, 8, 32, true, 2), Bytes({1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0,
                                                  0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1}));
    // Two of the four groups, X16 and X24, are entirely off and still have records: a reply stores
    // zeros as well as ones.
    EXPECT_EQ(image->ExtRegisterCount(), 4);
}

TEST_F(Image, PerStationContactReply) {
    Store(AreaC, 16, "0010000000000001", true, 4); // C18 and C31
    EXPECT_EQ(Read(AreaC, 16, 16, true, 4), Bytes({0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
}

TEST_F(Image, PerStationRegisterAndCounterReplies) {
    // The digits arrive most significant first, while a record keeps its bytes in host order,
    // least significant first: 1234 becomes 34 12. The one-station register of the same number
    // stays zero.
    Store(AreaD, 100, "1234ABCD", true, 2);
    EXPECT_EQ(image->ExtRegisterAt(image->FindExtRegister(2, AreaD, 100)).value(), Bytes({0x34, 0x12}));
    EXPECT_EQ(image->ExtRegisterAt(image->FindExtRegister(2, AreaD, 101)).value(), Bytes({0xCD, 0xAB}));
    EXPECT_EQ(image->Register(1, 100), 0);

    // One record per counter, its 4 bytes least significant first.
    Store(AreaDRC, 3, "0001E24089ABCDEF", true, 2);
    EXPECT_EQ(image->ExtRegisterAt(image->FindExtRegister(2, AreaDRC, 3)).value(),
              Bytes({0x40, 0xE2, 0x01, 0x00}));
    EXPECT_EQ(image->ExtRegisterAt(image->FindExtRegister(2, AreaDRC, 4)).value(),
              Bytes({0xEF, 0xCD, 0xAB, 0x89}));
    EXPECT_EQ(image->ExtRegisterCount(), 4);
    EXPECT_EQ(image->Counter(3), 0u);
    EXPECT_EQ(Read(AreaDRC, 3, 4, true, 2), Bytes({0x40, 0xE2, 0x01, 0x00, 0xEF, 0xCD, 0xAB, 0x89}));
    // Station 7 has no records, so its read gives zeros rather than the values of station 2.
    EXPECT_EQ(Read(AreaDRC, 3, 4, true, 7), QByteArray(8, '\0'));
}

// ---------------------------------------------------------------------------
// Host reads

TEST_F(Image, ReadsInHostLayout) {
    Store(AreaD, 100, "1234FFFE");
    EXPECT_EQ(Read(AreaD, 100, 2), Bytes({0x34, 0x12, 0xFE, 0xFF}));

    // M15 is the last bit of word 0 and M16 the first of word 1, so both the write and the read
    // have to step over a word boundary.
    Write(AreaM, 15, 2, Bytes({1, 1})); // M15 and M16, in two words
    EXPECT_EQ(Read(AreaM, 14, 4), Bytes({0, 1, 1, 0}));

    // For counters the start index counts whole counters, but the count is in 16-bit units, two to
    // a counter. 70000 is 0x00011170, hence the bytes 70 11 01 00. Three units still read one
    // counter, and one unit reads none and leaves the array empty.
    Write(AreaDRC, 1, 2, Bytes({0x70, 0x11, 0x01, 0x00})); // DRC201 = 70000
    EXPECT_EQ(Read(AreaDRC, 1, 2), Bytes({0x70, 0x11, 0x01, 0x00}));
    EXPECT_EQ(Read(AreaDRC, 1, 3), Bytes({0x70, 0x11, 0x01, 0x00})); // odd unit ignored
    EXPECT_EQ(Read(AreaDRC, 1, 1), QByteArray());
}

TEST_F(Image, ReadOverwritesFromTheFrontAndNeverShortens) {
    Store(AreaD, 100, "1234FFFE");
    const QByteArray ten("abcdefghij");
    // Two registers are 4 bytes: "abcd" is replaced and "efghij" stays. An array shorter than the
    // result, as in the next check, grows to hold it.
    EXPECT_EQ(Read(AreaD, 100, 2, false, 1, ten), QByteArray("\x34\x12\xFE\xFF"
                                                             "efghij"));
    EXPECT_EQ(Read(AreaD, 100, 2, false, 1, QByteArray("x")), Bytes({0x34, 0x12, 0xFE, 0xFF}));
    // The length is passed explicitly because QByteArray would otherwise end the expected text at
    // its first zero byte and compare against an empty array.
    EXPECT_EQ(Read(AreaM, 0, 3, false, 1, QByteArray("wxyz")), QByteArray("\0\0\0z", 4));
    EXPECT_EQ(Read(AreaDRC, 0, 2, false, 1, QByteArray("12345")), QByteArray("\0\0\0\0"
                                                                             "5",
                                                                             5));
}

// A count of zero or less, a single counter unit and an unknown area each give no elements. The
// array must then stay exactly as it was, neither emptied nor filled with zeros, in either station
// mode.
TEST_F(Image, NothingToReadLeavesTheArray) {
    const QByteArray keep("keep");
    EXPECT_EQ(Read(AreaD, 0, 0, false, 1, keep), keep);
    EXPECT_EQ(Read(AreaD, 0, -3, false, 1, keep), keep);
    EXPECT_EQ(Read(AreaDRC, 0, 1, false, 1, keep), keep);
    EXPECT_EQ(Read(12, 0, 4, false, 1, keep), keep);
    EXPECT_EQ(Read(12, 0, 4, true, 1, keep), keep);
    EXPECT_EQ(image->ExtRegisterCount(), 0);
}

TEST_F(Image, OneStationReadIgnoresTheStation) {
    Store(AreaR, 5, "BEEF");
    EXPECT_EQ(Read(AreaR, 5, 1, false, 1), Read(AreaR, 5, 1, false, 2));
    EXPECT_EQ(Read(AreaR, 5, 1, false, 2), Bytes({0xEF, 0xBE}));
}

// Reading has to look records up without FindExtRegister's habit of adding the missing one.
// Otherwise a host polling unused addresses would make the table grow.
TEST_F(Image, PerStationReadAddsNoRecord) {
    // Elements never stored read as zeros, in every kind of area.
    EXPECT_EQ(Read(AreaD, 100, 1, true, 3), Bytes({0, 0}));
    EXPECT_EQ(Read(AreaM, 13, 3, true, 3), Bytes({0, 0, 0}));
    EXPECT_EQ(Read(AreaDRC, 5, 2, true, 3), Bytes({0, 0, 0, 0}));
    EXPECT_EQ(image->ExtRegisterCount(), 0);
    // Neither does a read of an area whose station has records, nor one
    // beside a stored element.
    Store(AreaD, 100, "1234", true, 3);
    ASSERT_EQ(image->ExtRegisterCount(), 1);
    // The window spans D99 to D101 and only D100 has a record. Its neighbours come back as zeros
    // in their own places, so the stored value is not shifted to the front.
    EXPECT_EQ(Read(AreaD, 99, 3, true, 3), Bytes({0, 0, 0x34, 0x12, 0, 0}));
    EXPECT_EQ(Read(AreaD, 100, 1, true, 4), Bytes({0, 0}));
    EXPECT_EQ(image->ExtRegisterCount(), 1);
}

// The reads vary area number, element and station together. The index is checked as well as the
// record count, since a lookup with operator[] on a standard map would leave an empty entry behind
// without adding a record.
TEST_F(Image, ManyPerStationReadsLeaveTheTableAsItIs) {
    for (int i = 0; i < 100000; ++i)
        Read(i % 12, i % 1000, 2, true, i % 256);
    EXPECT_EQ(image->ExtRegisterCount(), 0);
    EXPECT_TRUE(image->ExtIndex().empty());
}

TEST_F(Image, PerStationPointReadUsesTheGroupRecord) {
    Write(AreaM, 8, 8, Bytes({0, 0, 0, 0, 0, 1, 0, 0}), true, 3); // M13 of station 3
    // Eight points starting on a multiple of eight fill exactly one group, so one record at index
    // 8 holds them. A read of M13 rounds 13 down to 8 to find that record and then picks bit 5.
    EXPECT_EQ(image->ExtRegisterCount(), 1);
    EXPECT_EQ(image->ExtRegisterAt(0).elementIndex, 8);
    EXPECT_EQ(Read(AreaM, 13, 1, true, 3), Bytes({1}));
    EXPECT_EQ(Read(AreaM, 12, 1, true, 3), Bytes({0}));
}

// D100 exists once in each store. The one-station value is read before and after the per-station
// one, so neither the store nor the read of one mode may disturb the other.
TEST_F(Image, StoresAreSeparate) {
    Store(AreaD, 100, "1111");
    Store(AreaD, 100, "2222", true, 1);
    EXPECT_EQ(Read(AreaD, 100, 1, false), Bytes({0x11, 0x11}));
    EXPECT_EQ(Read(AreaD, 100, 1, true, 1), Bytes({0x22, 0x22}));
    EXPECT_EQ(Read(AreaD, 100, 1, false), Bytes({0x11, 0x11}));
}

// ---------------------------------------------------------------------------
// Writes

TEST_F(Image, WritesInHostLayout) {
    Write(AreaD, 100, 2, Bytes({0x34, 0x12, 0xFE, 0xFF}));
    EXPECT_EQ(image->Register(1, 100), 0x1234);
    EXPECT_EQ(image->Register(1, 101), 0xFFFE);

    // All three points are on first, so the 2 is seen to turn M11 off, just as the 0 does for M12.
    // A byte is not taken as "on" merely because it is not zero.
    Write(AreaM, 10, 3, Bytes({1, 1, 1}));
    Write(AreaM, 10, 3, Bytes({1, 2, 0})); // only 1 sets a point
    EXPECT_EQ(Read(AreaM, 10, 3), Bytes({1, 0, 0}));

    Write(AreaDRC, 4, 4, Bytes({1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(image->Counter(4), 1u);
    EXPECT_EQ(image->Counter(5), 0xFFFFFFFFu);
}

// A stored write taken back: each element that still holds what the write
// left gets its earlier value; one stored since keeps the newer value.
struct TakeBackCase {
    const char *what;
    bool perVar;
    int area;
    // The count is in 16-bit units for counters, so two counters need a count of 4.
    int start, count;
    QByteArray before; // the elements' values first (host layout)
    QByteArray write;  // the write's payload
    QByteArray since;  // then the first element stored anew (empty: nothing)
    QByteArray after;  // the elements once the write is taken back
};

// Runs each table row through four steps: write the old values, write again with a record kept,
// optionally overwrite the first element, then take the recorded write back.
class TakeBack : public Image, public ::testing::WithParamInterface<TakeBackCase> {};

TEST_P(TakeBack, RestoresWhatTheWriteReplaced) {
    const TakeBackCase &c = GetParam();
    Write(c.area, c.start, c.count, c.before, c.perVar, 3);
    StoredWrite stored;
    // WriteRecorded stores like WriteLocalRegister and also fills `stored` with what TakeBack
    // needs later. TakeBack has to be given the same perVar, since that selects the store it works
    // on.
    image->WriteRecorded(WriteOf(c.area, c.start, c.count, c.write, 3), c.perVar, stored);
    EXPECT_EQ(Read(c.area, c.start, c.count, c.perVar, 3).left(c.write.size()), c.write);
    // One element is one unit, except for a counter, which needs two; with a count of 1 the
    // counter write would store nothing and the case would test nothing.
    if (!c.since.isEmpty()) Write(c.area, c.start, c.area == AreaDRC ? 2 : 1, c.since, c.perVar, 3);
    image->TakeBack(stored, c.perVar);
    EXPECT_EQ(Read(c.area, c.start, c.count, c.perVar, 3), c.after);
    // Reads the same elements in the opposite station mode. They were never written there, so
    // anything but zeros means that a write or its undoing went to the wrong store.
    EXPECT_EQ(Read(c.area, c.start, c.count, !c.perVar, 3), QByteArray(c.after.size(), '\0'))
        << "the other station mode's store was touched";
}

// In the second row R5 and R6 go from 1,2 and 3,4 to 9,9 and 8,8, then R5 is stored anew as 7,7.
// Taking the write back leaves R5 at 7,7 and returns R6 to 3,4: the decision is made per element,
// not for the write as a whole. The per-station points run from Y6 to Y9 and so touch two group
// records.
INSTANTIATE_TEST_SUITE_P(
    Table, TakeBack,
    ::testing::Values(
        TakeBackCase{"registers",
                     false,
                     AreaD,
                     100,
                     2,
                     Bytes({1, 2, 3, 4}),
                     Bytes({9, 9, 8, 8}),
                     {},
                     Bytes({1, 2, 3, 4})},
        TakeBackCase{"a register stored since", false, AreaR, 5, 2, Bytes({1, 2, 3, 4}), Bytes({9, 9, 8, 8}),
                     Bytes({7, 7}), Bytes({7, 7, 3, 4})},
        TakeBackCase{"points", false, AreaM, 13, 3, Bytes({1, 0, 1}), Bytes({0, 1, 1}), {}, Bytes({1, 0, 1})},
        TakeBackCase{"counters", false, AreaDRC, 4, 4, Bytes({1, 0, 0, 0, 2, 0, 0, 0}),
                     Bytes({9, 9, 9, 9, 8, 8, 8, 8}), Bytes({5, 5, 5, 5}), Bytes({5, 5, 5, 5, 2, 0, 0, 0})},
        TakeBackCase{"per station registers",
                     true,
                     AreaD,
                     100,
                     2,
                     Bytes({1, 2, 3, 4}),
                     Bytes({9, 9, 8, 8}),
                     {},
                     Bytes({1, 2, 3, 4})},
        TakeBackCase{"per station points",
                     true,
                     AreaY,
                     6,
                     4,
                     Bytes({1, 1, 0, 0}),
                     Bytes({0, 1, 1, 0}),
                     {},
                     Bytes({1, 1, 0, 0})},
        TakeBackCase{"per station counters",
                     true,
                     AreaDRC,
                     0,
                     2,
                     Bytes({1, 2, 3, 4}),
                     Bytes({4, 3, 2, 1}),
                     {},
                     Bytes({1, 2, 3, 4})}),
    [](const ::testing::TestParamInfo<TakeBackCase> &p) { return "case" + std::to_string(p.index); });

TEST_F(Image, ShortPayloadWritesOnlyWhatItCovers) {
    Write(AreaR, 0, 3, Bytes({0x11, 0x11, 0x22, 0x22, 0x33, 0x33}));
    // Three bytes cover R0 and half of R1. R1 keeps 0x2222 entirely; storing the lone byte would
    // leave a register made of a new low and an old high half.
    Write(AreaR, 0, 3, Bytes({0xAA, 0xAA, 0xBB})); // one register and a half
    EXPECT_EQ(Read(AreaR, 0, 3), Bytes({0xAA, 0xAA, 0x22, 0x22, 0x33, 0x33}));

    Write(AreaY, 0, 3, Bytes({1, 1, 1}));
    Write(AreaY, 0, 3, Bytes({0}));
    EXPECT_EQ(Read(AreaY, 0, 3), Bytes({0, 1, 1}));

    Write(AreaDRC, 0, 4, Bytes({1, 0, 0, 0, 2, 0, 0, 0}));
    // Six bytes hold one counter of 4 bytes and 2 bytes of the next, so counter 1 keeps its 2.
    Write(AreaDRC, 0, 4, Bytes({9, 0, 0, 0, 9, 9}));
    EXPECT_EQ(image->Counter(0), 9u);
    EXPECT_EQ(image->Counter(1), 2u);
}

TEST_F(Image, CountBoundsTheWrite) {
    // Here the payload is longer than the count: the second register in it is ignored. A count of
    // 0 or -1 then writes nothing, although the payload has data, and D0 keeps its 1.
    Write(AreaD, 0, 1, Bytes({1, 0, 2, 0}));
    EXPECT_EQ(image->Register(1, 1), 0);
    Write(AreaD, 0, 0, Bytes({5, 0}));
    Write(AreaD, 0, -1, Bytes({5, 0}));
    EXPECT_EQ(image->Register(1, 0), 1);
    // Three units are halved to one counter, so the second value in the payload is not used even
    // though its bytes are complete.
    Write(AreaDRC, 0, 3, Bytes({1, 0, 0, 0, 2, 0, 0, 0}));
    EXPECT_EQ(image->Counter(0), 1u);
    EXPECT_EQ(image->Counter(1), 0u); // three units are one counter
    Write(AreaDRC, 2, 1, Bytes({1, 0, 0, 0}));
    EXPECT_EQ(image->Counter(2), 0u); // one unit is no counter
    Write(12, 0, 1, Bytes({1, 1}));
    EXPECT_EQ(image->ExtRegisterCount(), 0);
}

TEST_F(Image, PerStationRegisterWrite) {
    Write(AreaD, 100, 1, Bytes({0x34, 0x12}), true, 3);
    ASSERT_EQ(image->ExtRegisterCount(), 1);
    EXPECT_EQ(image->ExtRegisterAt(0).station, 3);
    EXPECT_EQ(image->ExtRegisterAt(0).elementIndex, 100);
    EXPECT_EQ(image->ExtRegisterAt(0).value(), Bytes({0x34, 0x12}));
    EXPECT_EQ(image->Register(1, 100), 0);

    // No record for a register the payload does not cover.
    Write(AreaD, 200, 3, Bytes({1, 2, 3, 4, 5}), true, 3);
    // Five bytes cover D200 and D201 and half of D202. Those two records and the one for D100 make
    // 3.
    EXPECT_EQ(image->ExtRegisterCount(), 3);
}

TEST_F(Image, PerStationPointWriteMakesTheGroupASingleByte) {
    // M13 belongs to the group at M8 and is bit 5 of its byte, hence 0x20. The value is then one
    // byte long, whereas a record freshly added by FindExtRegister holds four zero bytes. Turning
    // the point off leaves the record in place with 0x00.
    Write(AreaM, 13, 1, Bytes({1}), true, 3);
    ASSERT_EQ(image->ExtRegisterCount(), 1);
    EXPECT_EQ(image->ExtRegisterAt(0).elementIndex, 8);
    EXPECT_EQ(image->ExtRegisterAt(0).value(), Bytes({0x20}));
    Write(AreaM, 13, 1, Bytes({0}), true, 3);
    EXPECT_EQ(image->ExtRegisterAt(0).value(), Bytes({0x00}));
}

// The per-station table holds what was written and gives it back, per
// station, with neighbours kept apart.
TEST_F(Image, PerStationTableRoundTrips) {
    const QByteArray regs = Bytes({0x01, 0x80, 0xFF, 0x7F, 0x00, 0x00, 0x34, 0x12});
    // Nineteen points from S5 end at S23, so they start inside one group, fill a second and finish
    // at the last point of a third.
    const QByteArray points = Bytes({1, 0, 1, 1, 0, 0, 0, 1, 1, 0, 1, 0, 0, 1, 1, 1, 0, 1, 0});
    const QByteArray counters =
        Bytes({0x78, 0x56, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x80});
    for (int station : {1, 2}) {
        Write(AreaRC, 50, 4, regs, true, station);
        Write(AreaS, 5, 19, points, true, station);
        Write(AreaDRC, 10, 6, counters, true, station);
    }
    // Changes one element in the middle of each area for station 2 only. Station 1 must still read
    // the original arrays, and the elements on both sides in station 2 must keep their values.
    Write(AreaRC, 51, 1, Bytes({0xAA, 0xAA}), true, 2);
    Write(AreaS, 6, 1, Bytes({1}), true, 2);
    Write(AreaDRC, 11, 2, Bytes({5, 0, 0, 0}), true, 2);

    EXPECT_EQ(Read(AreaRC, 50, 4, true, 1), regs);
    EXPECT_EQ(Read(AreaS, 5, 19, true, 1), points);
    EXPECT_EQ(Read(AreaDRC, 10, 6, true, 1), counters);
    EXPECT_EQ(Read(AreaRC, 50, 4, true, 2), Bytes({0x01, 0x80, 0xAA, 0xAA, 0x00, 0x00, 0x34, 0x12}));
    EXPECT_EQ(Read(AreaS, 5, 3, true, 2), Bytes({1, 1, 1}));
    EXPECT_EQ(Read(AreaDRC, 10, 6, true, 2),
              Bytes({0x78, 0x56, 0x34, 0x12, 5, 0, 0, 0, 0x00, 0x00, 0x00, 0x80}));
    // Neighbours were never written.
    EXPECT_EQ(Read(AreaRC, 49, 1, true, 1), Bytes({0, 0}));
    EXPECT_EQ(Read(AreaRC, 54, 1, true, 1), Bytes({0, 0}));
    // S0 to S4 share a group record with the written S5 to S7, so their zeros come from bits of a
    // stored byte. S24 to S31 in the next check have no record at all.
    EXPECT_EQ(Read(AreaS, 0, 5, true, 1), QByteArray(5, '\0'));
    EXPECT_EQ(Read(AreaS, 24, 8, true, 1), QByteArray(8, '\0'));
    EXPECT_EQ(Read(AreaDRC, 9, 2, true, 1), QByteArray(4, '\0'));
    EXPECT_EQ(Read(AreaDRC, 13, 2, true, 1), QByteArray(4, '\0'));
    // The one-station store saw none of it.
    EXPECT_EQ(Read(AreaRC, 50, 4), QByteArray(8, '\0'));
    EXPECT_EQ(Read(AreaDRC, 10, 6), QByteArray(12, '\0'));
}

TEST_F(Image, PerStationCounterRecord) {
    Write(AreaDRC, 7, 2, Bytes({0x70, 0x11, 0x01, 0x00}), true, 4);
    ASSERT_EQ(image->ExtRegisterCount(), 1);
    const ExtRegister &r = image->ExtRegisterAt(0);
    EXPECT_EQ(r.station, 4);
    EXPECT_EQ(r.areaType, AreaDRC);
    EXPECT_EQ(r.elementIndex, 7);
    EXPECT_EQ(r.value(), Bytes({0x70, 0x11, 0x01, 0x00}));
}

// ---------------------------------------------------------------------------
// The ends of the areas: nothing outside them is stored, read or written.
// The areas lie side by side, so a store past one end would show in the
// next area (D after R, RT after D, S after M).

TEST_F(Image, ReplyIsCutAtTheEndOfItsArea) {
    // Four registers from D9998: two fit, and the other two would be RT0 and RT1, which are
    // checked for zero.
    Store(AreaD, 9998, "1111222233334444");
    EXPECT_EQ(image->Register(1, 9998), 0x1111);
    EXPECT_EQ(image->Register(1, 9999), 0x2222);
    EXPECT_EQ(image->Register(2, 0), 0);
    EXPECT_EQ(image->Register(2, 1), 0);

    // M19984 starts the last word of M. The second word of the reply would be M20000 to M20015,
    // which in storage is the first word of S.
    Store(AreaM, 19984, "FFFFFFFF");
    EXPECT_EQ(image->BitWord(AreaM, 1249), 0xFFFF);
    EXPECT_EQ(image->BitWord(AreaS, 0), 0);

    Store(AreaM, 19992, "FFFF"); // the second half lies outside
    EXPECT_EQ(image->BitWord(AreaS, 0), 0);

    // Three counters from 56: the image ends at counter 57, so the third is dropped.
    Store(AreaDRC, 56, "000000010000000200000003");
    EXPECT_EQ(image->Counter(56), 1u);
    EXPECT_EQ(image->Counter(57), 2u);
    EXPECT_EQ(image->ExtRegisterCount(), 0);

    // A reply that starts exactly one past the end has no element inside, and nothing of it may
    // show in the neighbouring area.
    Store(AreaD, 10000, "5555");
    Store(AreaM, 20000, "FFFF");
    EXPECT_EQ(image->Register(2, 0), 0);
    EXPECT_EQ(image->BitWord(AreaS, 0), 0);
}

TEST_F(Image, ReplyFromANegativeStartStoresOnlyInsideTheArea) {
    // The reply's elements keep their positions: 1111 and 2222 belong to D-2 and D-1 and are
    // skipped, so D0 gets the third value, not the first.
    Store(AreaD, -2, "1111222233334444");
    EXPECT_EQ(image->Register(0, 9998), 0); // R9998, R9999 lie just before D0
    EXPECT_EQ(image->Register(0, 9999), 0);
    EXPECT_EQ(image->Register(1, 0), 0x3333);
    EXPECT_EQ(image->Register(1, 1), 0x4444);

    Store(AreaM, -16, "FFFF0001");
    EXPECT_EQ(image->BitWord(AreaY, 1249), 0);
    EXPECT_EQ(image->BitWord(AreaM, 0), 0x0001);

    // The low byte 01 belongs to M-8 to M-1 and is dropped; the high byte FF covers M0 to M7. The
    // 0x0001 stored before becomes 0x00FF.
    Store(AreaM, -8, "FF01"); // M-8..M7: only the upper half lands
    EXPECT_EQ(image->BitWord(AreaY, 1249), 0);
    EXPECT_EQ(image->BitWord(AreaM, 0), 0x00FF);
}

// Each reply here lies partly outside its area and has one element or group inside: D9999, the
// group X19992 to X19999, counter 57 and R0. That makes four records, and the reads that follow do
// not change the count.
TEST_F(Image, PerStationReplyMakesNoRecordOutsideTheArea) {
    Store(AreaD, 9999, "11112222", true, 1);
    Store(AreaX, 19992, "FFFF", true, 1);
    Store(AreaDRC, 57, "0000000100000002", true, 1);
    Store(AreaR, -1, "11112222", true, 1);
    EXPECT_EQ(image->ExtRegisterCount(), 4);
    EXPECT_EQ(Read(AreaD, 9999, 1, true, 1), Bytes({0x11, 0x11}));
    EXPECT_EQ(Read(AreaX, 19992, 8, true, 1), QByteArray(8, '\x01'));
    EXPECT_EQ(Read(AreaDRC, 57, 2, true, 1), Bytes({1, 0, 0, 0}));
    EXPECT_EQ(Read(AreaR, 0, 1, true, 1), Bytes({0x22, 0x22}));
    EXPECT_EQ(image->ExtRegisterCount(), 4);
}

TEST_F(Image, ReadIsCutAtTheEndOfItsArea) {
    Store(AreaD, 9998, "11112222");
    EXPECT_EQ(Read(AreaD, 9999, 3), Bytes({0x22, 0x22}));
    EXPECT_EQ(Read(AreaD, 10000, 3), QByteArray());
    // A read that starts below zero gives nothing at all, even though D0 and D1 lie in its range.
    // Replies to D and writes from a negative start do use the part that lies inside the area.
    EXPECT_EQ(Read(AreaD, -1, 3), QByteArray());
    EXPECT_EQ(Read(AreaM, 19998, 5).size(), 2);
    // Four units ask for two counters; only counter 57 exists, so one counter of 4 bytes comes
    // back.
    EXPECT_EQ(Read(AreaDRC, 57, 4).size(), 4);
    EXPECT_EQ(Read(AreaDRC, 58, 2), QByteArray());
    EXPECT_EQ(Read(AreaD, 9999, 3, true, 1).size(), 2);
    EXPECT_EQ(Read(AreaDRC, 57, 6, true, 1).size(), 4);
    EXPECT_EQ(Read(AreaX, 19999, 9, true, 1).size(), 1);
    EXPECT_EQ(Read(AreaX, 20000, 9, true, 1), QByteArray());
    EXPECT_EQ(image->ExtRegisterCount(), 0); // reading adds nothing
}

TEST_F(Image, WriteIsCutAtTheEndOfItsArea) {
    Write(AreaD, 9999, 3, Bytes({1, 1, 2, 2, 3, 3}));
    EXPECT_EQ(image->Register(1, 9999), 0x0101);
    EXPECT_EQ(image->Register(2, 0), 0);
    Write(AreaM, 19999, 2, Bytes({1, 1}));
    EXPECT_TRUE(image->Point(AreaM, 19999));
    EXPECT_EQ(image->BitWord(AreaS, 0), 0);
    Write(AreaDRC, 57, 4, Bytes({1, 0, 0, 0, 2, 0, 0, 0}));
    EXPECT_EQ(image->Counter(57), 1u);
    Write(AreaD, 10000, 1, Bytes({9, 9}));
    EXPECT_EQ(image->Register(2, 0), 0);

    // The same overruns in the per-station store: D9999, the group holding Y19999 and counter 57
    // get one record each, and F10000 gets none, hence 3.
    Write(AreaD, 9999, 2, Bytes({1, 1, 2, 2}), true, 1);
    Write(AreaY, 19999, 2, Bytes({1, 1}), true, 1);
    Write(AreaDRC, 57, 4, Bytes({1, 0, 0, 0, 2, 0, 0, 0}), true, 1);
    Write(AreaF, 10000, 1, Bytes({9, 9}), true, 1);
    EXPECT_EQ(image->ExtRegisterCount(), 3);
}

// Elements at negative indexes (a host's own entry) are skipped; the
// elements of the same request that lie inside the area are written.
TEST_F(Image, WriteFromANegativeStartWritesOnlyInsideTheArea) {
    // A skipped element still uses up its bytes of the payload: 7,7 belongs to D-1, so D0 gets
    // 8,8. Without that step the values would move down by one register.
    Write(AreaD, -1, 2, Bytes({7, 7, 8, 8}));
    EXPECT_EQ(image->Register(0, 9999), 0);
    EXPECT_EQ(image->Register(1, 0), 0x0808);

    // Points M-2 to M1: the two inside the area are bits 0 and 1, so the word is 0x0003. The last
    // word of Y, which lies just before M, must stay zero.
    Write(AreaM, -2, 4, Bytes({1, 1, 1, 1}));
    EXPECT_EQ(image->BitWord(AreaY, 1249), 0);
    EXPECT_EQ(image->BitWord(AreaM, 0), 0x0003);

    // Counter 0 takes the second value here, whereas a counter reply from the same start stores
    // nothing.
    Write(AreaDRC, -1, 4, Bytes({1, 0, 0, 0, 2, 0, 0, 0}));
    EXPECT_EQ(image->Counter(0), 2u);

    Write(AreaR, -5, 2, Bytes({1, 1, 2, 2}), true, 1);
    EXPECT_EQ(image->ExtRegisterCount(), 0);
    Write(AreaR, -1, 2, Bytes({1, 1, 2, 2}), true, 1);
    EXPECT_EQ(image->ExtRegisterCount(), 1);
    EXPECT_EQ(Read(AreaR, 0, 1, true, 1), Bytes({2, 2}));
}

// ---------------------------------------------------------------------------
// FindExtRegister

TEST_F(Image, FindAddsARecordOnce) {
    // Returns the record's position in the table, adding a record of four zero bytes if the key is
    // new. The second call gives the same position and leaves the count at 1.
    EXPECT_EQ(image->FindExtRegister(1, AreaD, 100), 0);
    ASSERT_EQ(image->ExtRegisterCount(), 1);
    EXPECT_EQ(image->ExtRegisterAt(0).value(), QByteArray(4, '\0'));
    EXPECT_EQ(image->FindExtRegister(1, AreaD, 100), 0);
    EXPECT_EQ(image->ExtRegisterCount(), 1);
}

// Station, area and element are changed one at a time against the first key, and each change has
// to give a new record. Positions are handed out in order of creation, and the repeated lookups
// show that later records do not move earlier ones.
TEST_F(Image, EveryKeyFieldCounts) {
    EXPECT_EQ(image->FindExtRegister(1, AreaD, 100), 0);
    EXPECT_EQ(image->FindExtRegister(2, AreaD, 100), 1);
    EXPECT_EQ(image->FindExtRegister(1, AreaR, 100), 2);
    EXPECT_EQ(image->FindExtRegister(1, AreaD, 101), 3);
    EXPECT_EQ(image->FindExtRegister(1, AreaD, 100), 0);
    EXPECT_EQ(image->FindExtRegister(2, AreaD, 100), 1);
    const ExtRegister &r = image->ExtRegisterAt(2);
    EXPECT_EQ(std::make_tuple(r.station, r.areaType, r.elementIndex), std::make_tuple(1, int(AreaR), 100));
}

// The table's index gives exactly what a scan of the records in order
// would: the same positions, records appended in the same order, for every
// kind of key, also those no operation of the driver makes.
TEST_F(Image, IndexAnswersLikeAScan) {
    struct Key {
        int station, area, element;
    };
    std::vector<Key> model;
    // The reference answer: a linear search that appends the key when it is missing and returns
    // its position. Because it changes `model`, it must run exactly once per lookup, before the
    // table is asked.
    const auto scan = [&](const Key &k) {
        for (size_t i = 0; i < model.size(); ++i)
            if (model[i].station == k.station && model[i].area == k.area && model[i].element == k.element)
                return static_cast<int>(i);
        model.push_back(k);
        return static_cast<int>(model.size() - 1);
    };

    // The fixed seed gives the same keys on each run, so a failing lookup number can be
    // reproduced.
    std::mt19937 rng(77u);
    // The lists mix valid keys with ones outside any area, since FindExtRegister is expected to
    // handle them alike and does not check ranges. Negative numbers matter for a packed key:
    // widened with their sign, they would fill the upper half and make different keys collide.
    const int stations[] = {0, 1, 2, 255, -1};
    const int areas[] = {AreaX, AreaM, AreaC, AreaR, AreaD, AreaDRC, 12, -3};
    const int elements[] = {0,    1,     8,     13,    16,    57, 58, 100,
                            9999, 10000, 19992, 19999, 20000, -1, -8, 2147483647};
    for (int i = 0; i < 4000; ++i) {
        // The lists give 5 x 8 x 16 = 640 combinations, so over 4000 rounds many lookups meet an
        // existing key and the finding branch is tested as well as the adding one.
        Key k{stations[rng() % 5], areas[rng() % 8], elements[rng() % 16]};
        if (rng() % 4 == 0) k.element = static_cast<int>(rng() % 300); // many keys of one area
        const int expected = scan(k);
        // ASSERT rather than EXPECT: once one position differs, model and table are out of step
        // and the following lookups would fail for the same reason.
        ASSERT_EQ(image->FindExtRegister(k.station, k.area, k.element), expected)
            << "lookup " << i << ": " << k.station << "/" << k.area << "/" << k.element;
    }
    ASSERT_EQ(image->ExtRegisterCount(), static_cast<int>(model.size()));
    for (size_t i = 0; i < model.size(); ++i) {
        const ExtRegister &r = image->ExtRegisterAt(static_cast<int>(i));
        EXPECT_EQ(r.station, model[i].station);
        EXPECT_EQ(r.areaType, model[i].area);
        EXPECT_EQ(r.elementIndex, model[i].element);
    }
}

TEST_F(Image, RecordsKeepTheirPlaceAsTheTableGrows) {
    const int first = image->FindExtRegister(1, AreaD, 5);
    // The address is kept while 3000 more records are added. Storage that moved its records when
    // growing, as a plain std::vector does, would leave this pointer and each held reference
    // dangling.
    const ExtRegister *address = &image->ExtRegisterAt(first);
    Write(AreaD, 5, 1, Bytes({0x55, 0x66}), true, 1);
    for (int i = 0; i < 3000; ++i)
        image->FindExtRegister(1 + i % 7, AreaR, i);
    EXPECT_EQ(image->FindExtRegister(1, AreaD, 5), first);
    EXPECT_EQ(&image->ExtRegisterAt(first), address);
    EXPECT_EQ(address->value(), Bytes({0x55, 0x66}));
}

} // namespace

namespace {

// The per-station index is keyed by (station << 32 | area type). Its hash
// must depend on both halves wherever size_t is narrower than the key (on
// i386 the standard hash of a 64-bit integer keeps only the low half: every
// station of an area would share one bucket and each lookup would walk it).
TEST(ExtIndexHash, EveryStationAndAreaGetsAHashOfItsOwn) {
    std::set<size_t> hashes;
    // `station` is a 64-bit integer so that the shift by 32 is defined and keeps its bits. The 256
    // stations and 12 areas form 3072 keys, and the set keeps one entry per distinct hash, so a
    // single collision lowers its size.
    for (uint64_t station = 0; station < 256; ++station)
        for (uint64_t area = 0; area < 12; ++area)
            hashes.insert(ExtKeyHash()(station << 32 | area));
    EXPECT_EQ(hashes.size(), 256u * 12u);
}

TEST(ExtIndexHash, StationsOfOneAreaSpreadOverTheBuckets) {
    RegisterImage image;
    VarInfo w;
    w.areaType = AreaD;
    w.startIndex = 100;
    w.count = 1;
    w.payload = QByteArray("\x01\x02", 2);
    // Only the station changes between the writes; area and register stay the same. Each station
    // therefore brings one index entry, which gives the 256 checked below.
    for (int station = 0; station < 256; ++station) {
        w.station = station;
        image.WriteLocalRegister(w, true);
    }
    const auto &index = image.ExtIndex();
    ASSERT_EQ(index.size(), 256u);
    // Finds the fullest bucket. A hash that ignored the station would put all 256 entries into
    // one; the limit of 6 leaves room for the uneven filling a reasonable hash still has.
    size_t largest = 0;
    for (size_t b = 0; b < index.bucket_count(); ++b)
        largest = std::max(largest, index.bucket_size(b));
    EXPECT_LE(largest, 6u) << "of " << index.bucket_count() << " buckets";
}

} // namespace

namespace {

// A per-station window may cross pages of the table and reach into a page
// no record was ever stored in; it reads exactly the stored registers.
TEST(PerStationWindows, ReadAcrossPagesGivesTheStoredRegisters) {
    RegisterImage image;
    // Runs of neighbours, single registers and a gap before D100. Each value holds the register's
    // number in its low byte and 0xA0 in its high byte, so a value read at the wrong place can be
    // told from a missing one.
    std::vector<int> stored = {30, 31, 32, 33, 63, 64, 100};
    for (int reg : stored)
        image.WriteLocalRegister(WriteOf(AreaD, reg, 1, Bytes({reg & 0xFF, 0xA0}), 5), true);
    // Another station and another area sharing the element numbers.
    image.WriteLocalRegister(WriteOf(AreaD, 40, 1, Bytes({0x11, 0x22}), 6), true);
    // D40 of station 6 and R41 of station 5 have element numbers inside the window read below,
    // where both places must come back as zero. With the seven stored registers they make nine
    // records.
    image.WriteLocalRegister(WriteOf(AreaR, 41, 1, Bytes({0x33, 0x44}), 5), true);
    const int records = image.ExtRegisterCount();
    ASSERT_EQ(records, 9);

    QByteArray data;
    // Ninety registers give 180 bytes, two per register with the low byte first, so register 20 +
    // i is found at bytes 2i and 2i + 1.
    image.ReadValues(AreaD, 20, 5, data, 90, true); // D20..D109
    ASSERT_EQ(data.size(), 180);
    for (int i = 0; i < 90; ++i) {
        const int reg = 20 + i;
        const bool isStored = std::find(stored.begin(), stored.end(), reg) != stored.end();
        EXPECT_EQ(static_cast<uint8_t>(data[2 * i]), isStored ? (reg & 0xFF) : 0) << "D" << reg;
        EXPECT_EQ(static_cast<uint8_t>(data[2 * i + 1]), isStored ? 0xA0 : 0) << "D" << reg;
    }
    // The window also covers registers that were never stored; reading them must not have added
    // records.
    EXPECT_EQ(image.ExtRegisterCount(), records);
}

TEST(PerStationWindows, RecordsKeepTheirPlaceAndOrderAsTheTableGrows) {
    RegisterImage image;
    // This record is made first and so holds position 0. It lies at the far end of the area, away
    // from the registers the loop fills.
    image.WriteLocalRegister(WriteOf(AreaD, 9999, 1, Bytes({0x01, 0x02}), 7), true);
    const ExtRegister *first = &image.ExtRegisterAt(0);
    for (int station = 0; station < 40; ++station)
        image.WriteLocalRegister(WriteOf(AreaD, 0, 300, QByteArray(600, '\x05'), station), true);
    EXPECT_EQ(&image.ExtRegisterAt(0), first);
    EXPECT_EQ(first->elementIndex, 9999);
    EXPECT_EQ(first->value(), Bytes({0x01, 0x02}));
    // Forty stations with 300 registers each add 12000 records to the first one. Station 7 also
    // gets D0 to D299, which do not touch its D9999.
    ASSERT_EQ(image.ExtRegisterCount(), 1 + 40 * 300);
    // Positions follow creation: station s, register r at 1 + 300 s + r.
    const ExtRegister &r = image.ExtRegisterAt(1 + 300 * 12 + 77);
    // Position 1 + 300 x 12 + 77 = 3678 must be D77 of station 12. The lookup by key has to return
    // the same position and, since the record exists, leave the count unchanged.
    EXPECT_EQ(r.station, 12);
    EXPECT_EQ(r.elementIndex, 77);
    EXPECT_EQ(image.FindExtRegister(12, AreaD, 77), 1 + 300 * 12 + 77);
    EXPECT_EQ(image.ExtRegisterCount(), 1 + 40 * 300);
}

} // namespace
