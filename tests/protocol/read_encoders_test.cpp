// Fatek ASCII read requests ("46" word views, registers and DRC counters,
// "44" contacts): frame bytes and reply expectations.
#include "protocol/encoders.h"
#include "support/frames.h"

#include <gtest/gtest.h>

#include <climits>

using namespace testframes;

namespace {

// Checks the ASCII read requests built by EncodeReadRequest and by the four encoders for word
// views, contacts, registers and DRC counters. Each table row becomes a VarInfo, the encoder fills
// a SendFrame, and the test compares the frame and the reply sizes it expects. A request is the
// station, the command, a count, the element name and a checksum between STX and ETX. Separate
// tests cover the copied request, reuse of a frame record, and areas and counts that must build no
// frame.
struct ReadCase {
    const char *name;
    int areaType;
    int startIndex;
    int count;
    int station;
    // For D100_count2 this is station 01, command 46, count 02, element D00100 and checksum 64.
    // The checksum includes STX: the sum is 612 = 0x264, of which the low byte is sent.
    const char *body; // between STX and ETX, checksum included
    // Data plus 9 fixed characters: STX, two station digits, two command digits and an error
    // character before it, two checksum digits and ETX after it.
    int replyLength;
    // Follows the full count even where the count field keeps only its low byte: 300 registers are
    // sent as 2C but expect 1200 characters.
    int replyDataLength;
};

void PrintTo(const ReadCase &c, std::ostream *os) {
    *os << c.name;
}

// The count's unit depends on the area. Contacts go in groups of 16, so T with count 2 asks for 32
// = 0x20 contacts and expects 32 characters. A DRC counter takes two units and eight characters:
// counts 1 to 3 ask for one counter, count 4 for two. DRC numbers start at 200, so index 5 is
// DRC0205 and index 9800 is counter 10000, written A000. For D123456 the leading place holds 12,
// written C.
const ReadCase kReadCases[] = {
    // One request of each kind.
    {"D100_count2", AreaD, 100, 2, 1, "014602D0010064", 17, 8},
    {"WM16_count1", AreaM, 16, 1, 1, "014601WM001699", 13, 4},
    {"T32_count2", AreaT, 32, 2, 1, "014420T003246", 41, 32},
    {"DRC200_count2", AreaDRC, 0, 2, 1, "014601DRC0200C9", 17, 8},
    {"D100_count6_planned_block", AreaD, 100, 6, 1, "014606D0010068", 33, 24},
    // Every element name.
    {"WX0", AreaX, 0, 1, 1, "014601WX00009D", 13, 4},
    {"WY123", AreaY, 123, 1, 1, "014601WY0123A4", 13, 4},
    {"WS9999_count2", AreaS, 9999, 2, 1, "014602WS9999BD", 17, 8},
    {"C0", AreaC, 0, 1, 1, "014410C00002F", 25, 16},
    {"R0", AreaR, 0, 1, 1, "014601R0000070", 13, 4},
    {"RT12", AreaRT, 12, 1, 1, "014601RT001297", 13, 4},
    {"RC34", AreaRC, 34, 1, 1, "014601RC00348A", 13, 4},
    {"F56", AreaF, 56, 1, 1, "014601F000566F", 13, 4},
    {"F99999", AreaF, 99999, 1, 1, "014601F9999991", 13, 4},
    {"DRC205_count2", AreaDRC, 5, 2, 1, "014601DRC0205CE", 17, 8},
    // Station digits: the low byte as two hex digits.
    {"station26", AreaD, 100, 2, 26, "1A4602D0010075", 17, 8},
    {"station255", AreaD, 0, 1, 255, "FF4601D000008D", 13, 4},
    {"station256", AreaD, 0, 1, 256, "004601D0000061", 13, 4},
    // Count fields.
    {"register_count0", AreaD, 100, 0, 1, "014600D0010062", 9, 0},
    {"register_negative_count_is_0", AreaR, 0, -3, 1, "014600R000006F", 9, 0},
    {"register_count256_keeps_low_byte", AreaR, 0, 256, 1, "014600R000006F", 1033, 1024},
    {"register_count300_keeps_low_byte", AreaD, 0, 300, 1, "01462CD0000076", 1209, 1200},
    {"register_count_FFFF", AreaD, 0, 0xFFFF, 1, "0146FFD000008D", 9 + 4 * 0xFFFF, 4 * 0xFFFF},
    {"DRC_count1_one_counter", AreaDRC, 0, 1, 1, "014601DRC0200C9", 17, 8},
    {"DRC_count3_one_counter", AreaDRC, 0, 3, 1, "014601DRC0200C9", 17, 8},
    {"DRC_count4_two_counters", AreaDRC, 0, 4, 1, "014602DRC0200CA", 25, 16},
    {"contacts_count16_field00", AreaT, 0, 16, 1, "014400T00003F", 265, 256},
    {"contacts_count17_field10", AreaC, 100, 17, 1, "014410C010030", 281, 272},
    {"contacts_negative_count_is_0", AreaT, 0, -1, 1, "014400T00003F", 9, 0},
    // Element numbers too large for their field: the leading place keeps
    // the quotient ("A" for 10).
    {"word_view_index10000", AreaX, 10000, 1, 1, "014601WXA000AE", 13, 4},
    {"RT_index10000", AreaRT, 10000, 1, 1, "014601RTA000A5", 13, 4},
    {"D_index123456", AreaD, 123456, 1, 1, "014601DC345687", 13, 4},
    {"DRC_counter10000", AreaDRC, 9800, 2, 1, "014601DRCA000D8", 17, 8},
};

class ReadEncoding : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadEncoding, BuildsTheFrameAndItsReplyExpectation) {
    const ReadCase &c = GetParam();
    VarInfo entry;
    entry.areaType = c.areaType;
    entry.startIndex = c.startIndex;
    entry.count = c.count;
    entry.station = c.station;
    SendFrame frame;
    ASSERT_TRUE(fatek::EncodeReadRequest(entry, frame));
    // Fatek() puts STX and ETX around the body, so a body of 14 characters makes a frame of 16.
    const QByteArray expected = Fatek(c.body);
    EXPECT_EQ(Printable(frame.frameBytes), Printable(expected));
    EXPECT_EQ(frame.frameLength, expected.size());
    EXPECT_EQ(frame.frameBytes.size(), frame.frameLength);
    EXPECT_EQ(frame.replyLength, c.replyLength);
    // Stays 6 even for a count of 0, where no data is expected.
    EXPECT_EQ(frame.replyDataOffset, 6);
    EXPECT_EQ(frame.replyDataLength, c.replyDataLength);
}

INSTANTIATE_TEST_SUITE_P(Table, ReadEncoding, testing::ValuesIn(kReadCases),
                         [](const testing::TestParamInfo<ReadCase> &info) { return info.param.name; });

// The reply decoder takes area, start and station from this copy, so the request must travel with
// its frame. Fields that do not appear in the ASCII text, such as the names, the extras and the
// payload, must survive too.
TEST(ReadEncoding, CopiesTheWholeEntryIntoTheFrame) {
    VarInfo entry;
    entry.ownerId = 7;
    entry.ownerItem = -1;
    entry.requestKind = RequestRead;
    entry.forwardMode = FormatFatek;
    entry.linkId = 9;
    entry.resultCode = 5;
    entry.varName = QStringLiteral("tank level");
    entry.addressText = QStringLiteral("100");
    entry.areaType = AreaD;
    entry.startIndex = 100;
    entry.station = 1;
    entry.count = 2;
    entry.extra1 = 11;
    entry.extra2 = -12;
    // A read sends no payload, yet the entry's payload is still carried in the copy.
    entry.payload = QByteArray("\x01\x02", 2);
    SendFrame frame;
    ASSERT_TRUE(fatek::EncodeReadRequest(entry, frame));
    const VarInfo &r = frame.request;
    EXPECT_EQ(r.ownerId, 7);
    EXPECT_EQ(r.ownerItem, -1);
    EXPECT_EQ(r.requestKind, RequestRead);
    EXPECT_EQ(r.linkId, 9);
    EXPECT_EQ(r.resultCode, 5);
    EXPECT_EQ(r.varName, QStringLiteral("tank level"));
    EXPECT_EQ(r.addressText, QStringLiteral("100"));
    EXPECT_EQ(r.areaType, AreaD);
    EXPECT_EQ(r.startIndex, 100);
    EXPECT_EQ(r.station, 1);
    EXPECT_EQ(r.count, 2);
    EXPECT_EQ(r.extra1, 11);
    EXPECT_EQ(r.extra2, -12);
    EXPECT_EQ(r.payload, QByteArray("\x01\x02", 2));
}

TEST(ReadEncoding, ReusedFrameRecordIsRewrittenWithoutTouchingSharedBytes) {
    // The driver reuses frame records; bytes of the old frame that someone
    // still holds must stay as they were.
    VarInfo longWrite;
    // Three registers of data make this write frame longer than the 16-byte read that follows, so
    // leftover bytes would show.
    longWrite.areaType = AreaD;
    longWrite.count = 3;
    longWrite.station = 1;
    longWrite.payload = QByteArray("\x01\x00\x02\x00\x03\x00", 6);
    SendFrame frame;
    ASSERT_TRUE(fatek::EncodeWriteRequest(longWrite, frame));
    // QByteArray shares its buffer on copy, so held points at the frame's own bytes until one of
    // the two is changed.
    const QByteArray held = frame.frameBytes;
    // Built from pointer and size to force a separate buffer; a plain copy would share with held
    // and change along with it, and the last check could not fail.
    const QByteArray heldCopy(held.constData(), held.size());

    VarInfo read;
    read.areaType = AreaD;
    read.startIndex = 100;
    read.count = 2;
    read.station = 1;
    ASSERT_TRUE(fatek::EncodeReadRequest(read, frame));
    EXPECT_EQ(Printable(frame.frameBytes), Printable(Fatek("014602D0010064")));
    EXPECT_EQ(frame.frameLength, 16);
    EXPECT_EQ(frame.replyLength, 17);
    EXPECT_EQ(frame.replyDataOffset, 6);
    // The read entry has no payload, so the one left from the write must be gone from the reused
    // record.
    EXPECT_EQ(frame.request.payload, QByteArray());
    EXPECT_EQ(held, heldCopy);
}

TEST(ReadEncoding, AreaTypesOutsideTheTableBuildNoFrame) {
    // -1 and 12 lie just outside the table on either side; the extreme values would show an index
    // used before the range check. The binary forwarding encoders, by contrast, do accept types
    // such as 12.
    for (int area : {-1, 12, 13, 255, INT_MIN, INT_MAX}) {
        SCOPED_TRACE(area);
        VarInfo entry;
        entry.areaType = area;
        entry.count = 1;
        entry.station = 1;
        SendFrame frame;
        EXPECT_FALSE(fatek::EncodeReadRequest(entry, frame));
        EXPECT_TRUE(frame.frameBytes.isEmpty());
        EXPECT_EQ(frame.frameLength, 0);
    }
}

// The areas take in word views, contacts, registers and counters, so the bound is checked for each
// kind of request.
TEST(ReadEncoding, CountsAboveTheRequestBoundBuildNoFrame) {
    for (int area : {AreaX, AreaS, AreaT, AreaC, AreaR, AreaRT, AreaF, AreaDRC}) {
        // INT_MAX would overflow an int if the count were multiplied by 4 or 16 before being
        // checked against the bound.
        for (int count : {fatek::kMaxUnitsPerRequest + 1, INT_MAX}) {
            SCOPED_TRACE(testing::Message() << "area " << area << " count " << count);
            VarInfo entry;
            entry.areaType = area;
            entry.count = count;
            entry.station = 1;
            SendFrame frame;
            EXPECT_FALSE(fatek::EncodeReadRequest(entry, frame));
            EXPECT_TRUE(frame.frameBytes.isEmpty());
        }
    }
}

// Calls the four encoders directly, without the choice by area that EncodeReadRequest makes. The
// register and counter frames equal those of the D100_count2 and DRC200_count2 rows, so both ways
// give the same bytes.
TEST(ReadEncoding, EachEncoderAnswersForItsOwnAreas) {
    VarInfo entry;
    entry.startIndex = 100;
    entry.count = 2;
    entry.station = 1;
    SendFrame frame;
    entry.areaType = AreaM;
    ASSERT_TRUE(fatek::EncodeWordViewRead(entry, frame));
    EXPECT_EQ(Printable(frame.frameBytes), Printable(Fatek("014602WM010094")));
    // The same count of 2 now means 32 contacts, so the count field reads 20 where the word view
    // had 02.
    entry.areaType = AreaC;
    ASSERT_TRUE(fatek::EncodeContactRead(entry, frame));
    EXPECT_EQ(Printable(frame.frameBytes), Printable(Fatek("014420C010031")));
    entry.areaType = AreaD;
    ASSERT_TRUE(fatek::EncodeRegisterRead(entry, frame));
    EXPECT_EQ(Printable(frame.frameBytes), Printable(Fatek("014602D0010064")));
    entry.areaType = AreaDRC;
    // Index 0 names DRC0200; the 100 used above would have named DRC0300.
    entry.startIndex = 0;
    ASSERT_TRUE(fatek::EncodeDoubleRegisterRead(entry, frame));
    EXPECT_EQ(Printable(frame.frameBytes), Printable(Fatek("014601DRC0200C9")));
}

} // namespace
