// Binary forwarding requests: the request's description in big-endian
// fields, the payload of a write, a length byte and a checksum byte.
#include "protocol/encoders.h"
#include "support/frames.h"

#include <gtest/gtest.h>

using namespace testframes;

namespace {

// Checks the binary frames built by EncodeForwardRead and EncodeForwardWrite. Table rows hold a
// request's fields; EntryOf turns them into a VarInfo, an encoder fills a SendFrame from it, and
// the tests compare the bytes with hex text and the reply sizes with the row. A frame is a length
// byte, 20 bytes of fields, the payload and a checksum byte, so without payload it is 22 bytes.
// Separate tests cover the count bound, the wrapping length byte, unusual area types and the
// checksum. Rows fill ForwardFields by position, so the order of its members must stay.
struct ForwardFields {
    int ownerId, requestKind, linkId, station, areaType, startIndex, count, extra1, extra2;
};

// Leaves the payload at its default; a write test that needs one sets it on the returned entry.
VarInfo EntryOf(const ForwardFields &f) {
    VarInfo e;
    e.ownerId = f.ownerId;
    e.requestKind = f.requestKind;
    e.linkId = f.linkId;
    e.station = f.station;
    e.areaType = f.areaType;
    e.startIndex = f.startIndex;
    e.count = f.count;
    e.extra1 = f.extra1;
    e.extra2 = f.extra2;
    return e;
}

struct ForwardReadCase {
    const char *name;
    ForwardFields fields;
    // Two upper-case digits per byte with single spaces between, because the test compares this
    // text with what Hex() returns.
    const char *frame; // hex bytes
    // The data length plus 9 fixed bytes, 6 of them before the data.
    int replyLength;
    // Four bytes per unit for registers and sixteen for contacts: R with count 4 gives 16, C with
    // count 2 gives 32. Type 12 counts like a register, so count 3 gives 12.
    int replyDataLength;
};

// googletest finds this by argument-dependent lookup, so it must stay in the struct's namespace;
// without it a failing case is shown as raw bytes.
void PrintTo(const ForwardReadCase &c, std::ostream *os) {
    *os << c.name;
}

// In field_widths, owner 0x1FF goes out as FF, station 256 as 00, area 0x10007 as 00 07 and start
// -1 as FF FF FF FF. The bytes before the checksum add up to 0x948, so the last byte is 48.
const ForwardReadCase kReadCases[] = {
    {"R100_count4",
     {0, 0, 3, 1, AreaR, 100, 4, 0, 0},
     "16 00 00 03 01 00 06 00 00 00 64 00 04 00 00 00 00 00 00 00 00 88",
     25,
     16},
    {"contacts_C_count2",
     {0, 0, 0, 0, AreaC, 0, 2, 0, 0},
     "16 00 00 00 00 00 05 00 00 00 00 00 02 00 00 00 00 00 00 00 00 1D",
     41,
     32},
    {"contacts_T_count1",
     {0, 0, 0, 1, AreaT, 16, 1, 0, 0},
     "16 00 00 00 01 00 04 00 00 00 10 00 01 00 00 00 00 00 00 00 00 2C",
     25,
     16},
    {"registers_D_count2",
     {0, 0, 0, 1, AreaD, 0, 2, 0, 0},
     "16 00 00 00 01 00 07 00 00 00 00 00 02 00 00 00 00 00 00 00 00 20",
     17,
     8},
    // One-byte fields keep their low 8 bits, two-byte fields their low 16;
    // startIndex and the extras go out whole, most significant byte first.
    {"field_widths",
     {0x1FF, 0x102, 0x3FE, 256, 0x10007, -1, 0x1234, 0x01020304, static_cast<int>(0xA0B0C0D0u)},
     "16 FF 02 FE 00 00 07 FF FF FF FF 12 34 01 02 03 04 A0 B0 C0 D0 48",
     9 + 4 * 0x1234,
     4 * 0x1234},
    {"area_without_ascii_encoder",
     {5, 0, 3, 2, 12, 7, 3, 0, 0},
     "16 05 00 03 02 00 0C 00 00 00 07 00 03 00 00 00 00 00 00 00 00 36",
     21,
     12},
    {"count_FFFF",
     {0, 0, 0, 1, AreaD, 0, 0xFFFF, 0, 0},
     "16 00 00 00 01 00 07 00 00 00 00 FF FF 00 00 00 00 00 00 00 00 1C",
     9 + 4 * 0xFFFF,
     4 * 0xFFFF},
    // A negative count travels as its low 16 bits; the reply is expected
    // as for a count of 0.
    {"negative_count",
     {0, 0, 0, 1, AreaD, 0, -1, 0, 0},
     "16 00 00 00 01 00 07 00 00 00 00 FF FF 00 00 00 00 00 00 00 00 1C",
     9,
     0},
};

class ForwardReadEncoding : public testing::TestWithParam<ForwardReadCase> {};

TEST_P(ForwardReadEncoding, BuildsTheFrameAndItsReplyExpectation) {
    const ForwardReadCase &c = GetParam();
    const VarInfo entry = EntryOf(c.fields);
    SendFrame frame;
    ASSERT_TRUE(fatek::EncodeForwardRead(entry, frame));
    EXPECT_EQ(Hex(frame.frameBytes), c.frame);
    EXPECT_EQ(frame.frameLength, 22);
    EXPECT_EQ(frame.frameBytes.size(), 22);
    EXPECT_EQ(frame.replyLength, c.replyLength);
    EXPECT_EQ(frame.replyDataOffset, 6);
    EXPECT_EQ(frame.replyDataLength, c.replyDataLength);
    // The copied request keeps full-width values: in field_widths this is still 0x1FF although the
    // frame carries only FF.
    EXPECT_EQ(frame.request.ownerId, entry.ownerId);
    EXPECT_EQ(frame.request.startIndex, entry.startIndex);
    EXPECT_EQ(frame.request.count, entry.count);
}

// The row's name becomes part of the test name, so names must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, ForwardReadEncoding, testing::ValuesIn(kReadCases),
                         [](const testing::TestParamInfo<ForwardReadCase> &info) { return info.param.name; });

TEST(ForwardReadEncoding, CountsAboveTheRequestBoundBuildNoFrame) {
    // The bound is at least 0xFFFF, since the count_FFFF row does build a frame.
    VarInfo entry = EntryOf({0, 0, 0, 1, AreaD, 0, fatek::kMaxUnitsPerRequest + 1, 0, 0});
    SendFrame frame;
    EXPECT_FALSE(fatek::EncodeForwardRead(entry, frame));
    EXPECT_TRUE(frame.frameBytes.isEmpty());
}

struct ForwardWriteCase {
    const char *name;
    ForwardFields fields;
    const char *payload; // hex bytes
    const char *frame;   // hex bytes
};

void PrintTo(const ForwardWriteCase &c, std::ostream *os) {
    *os << c.name;
}

// D10_one_word has 2 payload bytes, so its length byte is 22 + 2 = 0x18. The sum of all bytes
// before the last is 124, which gives the checksum 7C.
const ForwardWriteCase kWriteCases[] = {
    {"D10_one_word",
     {7, 1, 3, 1, AreaD, 10, 1, 0, 0},
     "34 12",
     "18 07 01 03 01 00 07 00 00 00 0A 00 01 00 00 00 00 00 00 00 00 34 12 7C"},
    {"empty_payload_area_X",
     {0, 1, 3, 1, AreaX, 0, 1, 0, 0},
     "",
     "16 00 01 03 01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00 1C"},
    // Payload bytes go out unconverted; the count keeps its low 16 bits.
    {"raw_payload_wide_count",
     {1, 1, 3, 1, AreaR, 0, 0x12345, 0, 0},
     "02 03 80 FF",
     "1A 01 01 03 01 00 06 00 00 00 00 23 45 00 00 00 00 00 00 00 00 02 03 80 FF 12"},
};

class ForwardWriteEncoding : public testing::TestWithParam<ForwardWriteCase> {};

TEST_P(ForwardWriteEncoding, BuildsTheFrameAndExpectsAnEmptyReply) {
    const ForwardWriteCase &c = GetParam();
    VarInfo entry = EntryOf(c.fields);
    entry.payload = FromHex(c.payload);
    SendFrame frame;
    ASSERT_TRUE(fatek::EncodeForwardWrite(entry, frame));
    EXPECT_EQ(Hex(frame.frameBytes), c.frame);
    EXPECT_EQ(frame.frameLength, 22 + entry.payload.size());
    EXPECT_EQ(frame.frameBytes.size(), frame.frameLength);
    // A write is answered without data, so the 9 fixed bytes are the whole reply, and the data
    // offset is 0 instead of the 6 a read expects.
    EXPECT_EQ(frame.replyLength, 9);
    EXPECT_EQ(frame.replyDataOffset, 0);
    EXPECT_EQ(frame.replyDataLength, 0);
    EXPECT_EQ(frame.request.payload, entry.payload);
}

INSTANTIATE_TEST_SUITE_P(Table, ForwardWriteEncoding, testing::ValuesIn(kWriteCases),
                         [](const testing::TestParamInfo<ForwardWriteCase> &info) {
                             return info.param.name;
                         });

TEST(ForwardWriteEncoding, LengthByteWrapsForLongPayloads) {
    // 234 payload bytes make a 256-byte frame: the length byte reads 0.
    for (int p : {233, 234, 250}) {
        SCOPED_TRACE(p);
        // The count is 116 for 233 bytes: the encoder accepts a payload whose size is not twice
        // the count.
        VarInfo entry = EntryOf({0, 1, 3, 1, AreaD, 0, p / 2, 0, 0});
        // Each byte has its top bit set, so a checksum that added them as signed characters would
        // still have to agree in its low byte.
        for (int i = 0; i < p; ++i)
            entry.payload.append(static_cast<char>(0x80 + (i & 0x7F)));
        SendFrame frame;
        ASSERT_TRUE(fatek::EncodeForwardWrite(entry, frame));
        ASSERT_EQ(frame.frameBytes.size(), 22 + p);
        EXPECT_EQ(frame.frameLength, 22 + p);
        // The three sizes give 255, 0 and 16 here, so only frameLength tells the real size of a
        // long frame.
        EXPECT_EQ(static_cast<unsigned char>(frame.frameBytes.at(0)), (22 + p) & 0xFF);
        // The payload starts at 21, straight after the last extra field, and pushes the checksum
        // to 21 + p.
        EXPECT_EQ(frame.frameBytes.mid(21, p), entry.payload);
        EXPECT_EQ(static_cast<unsigned char>(frame.frameBytes.at(21 + p)),
                  SumOf(frame.frameBytes, 21 + p) & 0xFF);
    }
}

TEST(ForwardEncoding, EveryAreaTypeGetsAFrame) {
    // Takes in a negative type, both ends of the ASCII area table (0 and 11), the contact types 4
    // and 5, and types past the table.
    for (int area : {-5, 0, 4, 5, 11, 12, 1000}) {
        SCOPED_TRACE(area);
        VarInfo entry = EntryOf({0, 0, 3, 1, area, 0, 1, 0, 0});
        SendFrame read, write;
        EXPECT_TRUE(fatek::EncodeForwardRead(entry, read));
        EXPECT_EQ(read.frameBytes.size(), 22);
        entry.requestKind = RequestWrite;
        EXPECT_TRUE(fatek::EncodeForwardWrite(entry, write));
        EXPECT_EQ(write.frameBytes.size(), 22);
    }
}

// The large field values make the sum 3804 = 0xEDC, well past one byte, so the test also shows
// that only the low byte, DC, is sent.
TEST(ForwardEncoding, ReadFrameChecksumCoversEveryByteBeforeIt) {
    VarInfo entry = EntryOf({0x7F, 0, 0xEE, 0xDD, AreaF, 0x7FFFFFFF, 0x00FF, -1, -2});
    SendFrame frame;
    ASSERT_TRUE(fatek::EncodeForwardRead(entry, frame));
    ASSERT_EQ(frame.frameBytes.size(), 22);
    EXPECT_EQ(static_cast<unsigned char>(frame.frameBytes.at(0)), 22);
    EXPECT_EQ(static_cast<unsigned char>(frame.frameBytes.at(21)), SumOf(frame.frameBytes, 21) & 0xFF);
    EXPECT_EQ(Hex(frame.frameBytes.left(21)),
              "16 7F 00 EE DD 00 0A 7F FF FF FF 00 FF FF FF FF FF FF FF FF FE");
}

} // namespace
