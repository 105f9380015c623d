// Fatek ASCII write requests: "42" for one Y/M/S point, "47" for 16-bit
// registers and DRC counters.
#include "protocol/encoders.h"
#include "support/frames.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

using namespace testframes;

namespace {

struct WriteCase {
    const char *name;
    int areaType;
    int startIndex;
    int count;
    int station;
    const char *payload; // hex bytes
    const char *body;    // between STX and ETX, checksum included
};

void PrintTo(const WriteCase &c, std::ostream *os) {
    *os << c.name;
}

const WriteCase kWriteCases[] = {
    // One request of each kind.
    {"R100_one_word", AreaR, 100, 1, 1, "34 12", "014701R0010012343C"},
    {"M10_on", AreaM, 10, 1, 1, "01", "01423M00100A"},
    {"DRC205_one_counter", AreaDRC, 5, 2, 1, "40 E2 01 00", "014701DRC02050001E2406B"},
    {"RT12_two_words_station10", AreaRT, 12, 2, 10, "FF 00 CD AB", "0A4702RT001200FFABCD9F"},
    // Points: "3" only for a state byte of exactly 1.
    {"S7_state2_is_off", AreaS, 7, 1, 1, "02", "01424S000717"},
    {"Y3_count5_is_one_point", AreaY, 3, 5, 1, "01", "01423Y000318"},
    {"Y1_stateFF_is_off", AreaY, 1, 1, 1, "FF", "01424Y000117"},
    {"Y1_first_byte_decides", AreaY, 1, 1, 1, "01 00 00", "01423Y000116"},
    {"M0_station256", AreaM, 0, 1, 256, "01", "00423M000008"},
    {"Y_index10000", AreaY, 10000, 1, 1, "01", "01423YA00026"},
    // Registers.
    {"RC5", AreaRC, 5, 1, 1, "01 00", "014701RC000500014A"},
    {"F100", AreaF, 100, 1, 1, "FF FF", "014701F00100FFFF7E"},
    {"D0_three_words", AreaD, 0, 3, 1, "01 00 02 00 03 00", "014703D00000000100020003AB"},
    {"R_count0_no_data", AreaR, 100, 0, 1, "", "014700R0010071"},
    // DRC counters: one for count 1, else count / 2.
    {"DRC_count1_one_value", AreaDRC, 0, 1, 1, "78 56 34 12", "014701DRC0200123456786E"},
    {"DRC_count3_one_value", AreaDRC, 0, 3, 1, "01 00 00 00 FF FF FF FF", "014701DRC0200000000014B"},
    {"DRC_count0_no_value", AreaDRC, 0, 0, 1, "", "014700DRC0200C9"},
    {"DRC_counter10000", AreaDRC, 9800, 1, 1, "01 00 00 00", "014701DRCA000000000015A"},
    // Short payloads go out with the missing bytes as zero.
    {"M10_no_state_byte_is_off", AreaM, 10, 1, 1, "", "01424M00100B"},
    {"D_second_word_missing", AreaD, 0, 2, 1, "34", "014702D0000000340000EB"},
    {"DRC_count1_two_bytes", AreaDRC, 0, 1, 1, "40 E2", "014701DRC02000000E24065"},
    // A negative count is taken as 0.
    {"R_negative_count_is_0", AreaR, 100, -3, 1, "34 12", "014700R0010071"},
};

class WriteEncoding : public testing::TestWithParam<WriteCase> {};

TEST_P(WriteEncoding, BuildsTheFrameAndExpectsAnEmptyReply) {
    const WriteCase &c = GetParam();
    VarInfo entry;
    entry.requestKind = RequestWrite;
    entry.areaType = c.areaType;
    entry.startIndex = c.startIndex;
    entry.count = c.count;
    entry.station = c.station;
    entry.payload = FromHex(c.payload);
    SendFrame frame;
    ASSERT_TRUE(fatek::EncodeWriteRequest(entry, frame));
    const QByteArray expected = Fatek(c.body);
    EXPECT_EQ(Printable(frame.frameBytes), Printable(expected));
    EXPECT_EQ(frame.frameLength, expected.size());
    EXPECT_EQ(frame.frameBytes.size(), frame.frameLength);
    EXPECT_EQ(frame.replyLength, 9);
    EXPECT_EQ(frame.replyDataOffset, 0);
    EXPECT_EQ(frame.replyDataLength, 0);
    EXPECT_EQ(frame.request.payload, entry.payload);
    EXPECT_EQ(frame.request.requestKind, RequestWrite);
}

INSTANTIATE_TEST_SUITE_P(Table, WriteEncoding, testing::ValuesIn(kWriteCases),
                         [](const testing::TestParamInfo<WriteCase> &info) { return info.param.name; });

TEST(WriteEncoding, FrameLengthGrowsWithTheUnitsSent) {
    struct {
        int areaType, count;
        const char *payload;
        int length;
    } cases[] = {{AreaR, 1, "34 12", 20},
                 {AreaM, 1, "01", 14},
                 {AreaDRC, 2, "40 E2 01 00", 25},
                 {AreaRT, 2, "FF 00 CD AB", 24},
                 {AreaDRC, 1, "01 02 03 04", 25},
                 {AreaDRC, 0, "", 17},
                 {AreaR, 0, "", 16}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        VarInfo entry;
        entry.areaType = c.areaType;
        entry.count = c.count;
        entry.station = 1;
        entry.payload = FromHex(c.payload);
        SendFrame frame;
        ASSERT_TRUE(fatek::EncodeWriteRequest(entry, frame));
        EXPECT_EQ(frame.frameLength, c.length);
    }
}

TEST(WriteEncoding, AreasWithoutAWriteCommandBuildNoFrame) {
    for (int area : {int{AreaX}, int{AreaT}, int{AreaC}, 12, -1, INT_MIN}) {
        SCOPED_TRACE(area);
        VarInfo entry;
        entry.areaType = area;
        entry.count = 1;
        entry.station = 1;
        entry.payload = QByteArray("\x01\x00", 2);
        SendFrame frame;
        EXPECT_FALSE(fatek::EncodeWriteRequest(entry, frame));
        EXPECT_TRUE(frame.frameBytes.isEmpty());
        EXPECT_EQ(frame.frameLength, 0);
    }
}

TEST(WriteEncoding, CountsAboveTheRequestBoundBuildNoFrame) {
    for (int area : {AreaR, AreaD, AreaF, AreaDRC}) {
        for (int count : {fatek::kMaxUnitsPerRequest + 1, INT_MAX}) {
            SCOPED_TRACE(testing::Message() << "area " << area << " count " << count);
            VarInfo entry;
            entry.areaType = area;
            entry.count = count;
            entry.station = 1;
            SendFrame frame;
            EXPECT_FALSE(fatek::EncodeWriteRequest(entry, frame));
            EXPECT_TRUE(frame.frameBytes.isEmpty());
        }
    }
}

// Expected "47" frame for `count` D words from D00000 whose word j holds the
// value j (payload low byte first), built without the code under test.
QByteArray ExpectedCountingWordsFrame(int count) {
    std::string body = "0147" + HexByte(static_cast<unsigned>(count)) + "D00000";
    char word[8];
    for (int j = 0; j < count; ++j) {
        std::snprintf(word, sizeof word, "%04X", j & 0xFFFF);
        body += word;
    }
    return WithSum(QByteArray(body.c_str()));
}

QByteArray CountingWordsPayload(int count) {
    QByteArray payload;
    for (int j = 0; j < count; ++j) {
        payload.append(static_cast<char>(j & 0xFF));
        payload.append(static_cast<char>((j >> 8) & 0xFF));
    }
    return payload;
}

TEST(WriteEncoding, CountsAbove255KeepTheLowByteAndSendEveryWord) {
    for (int count : {255, 256, 300, 20000}) {
        SCOPED_TRACE(count);
        VarInfo entry;
        entry.areaType = AreaD;
        entry.count = count;
        entry.station = 1;
        entry.payload = CountingWordsPayload(count);
        SendFrame frame;
        ASSERT_TRUE(fatek::EncodeWriteRequest(entry, frame));
        const QByteArray expected = ExpectedCountingWordsFrame(count);
        // 20000 words make a frame longer than 65535 bytes: its checksum
        // must still cover every byte.
        EXPECT_EQ(frame.frameLength, 16 + 4 * count);
        ASSERT_EQ(frame.frameBytes.size(), expected.size());
        EXPECT_TRUE(frame.frameBytes == expected)
            << "head " << Printable(frame.frameBytes.left(20)) << " tail "
            << Printable(frame.frameBytes.right(8)) << " expected tail " << Printable(expected.right(8));
    }
}

TEST(WriteEncoding, EachEncoderAnswersForItsOwnAreas) {
    VarInfo entry;
    entry.station = 1;
    SendFrame frame;
    entry.areaType = AreaM;
    entry.startIndex = 10;
    entry.payload = FromHex("01");
    ASSERT_TRUE(fatek::EncodeBitWrite(entry, frame));
    EXPECT_EQ(Printable(frame.frameBytes), Printable(Fatek("01423M00100A")));
    entry.areaType = AreaR;
    entry.startIndex = 100;
    entry.count = 1;
    entry.payload = FromHex("34 12");
    ASSERT_TRUE(fatek::EncodeRegisterWrite(entry, frame));
    EXPECT_EQ(Printable(frame.frameBytes), Printable(Fatek("014701R0010012343C")));
    entry.areaType = AreaDRC;
    entry.startIndex = 5;
    entry.count = 2;
    entry.payload = FromHex("40 E2 01 00");
    ASSERT_TRUE(fatek::EncodeDoubleRegisterWrite(entry, frame));
    EXPECT_EQ(Printable(frame.frameBytes), Printable(Fatek("014701DRC02050001E2406B")));
}

} // namespace
