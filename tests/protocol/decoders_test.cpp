// Reply decoding: every byte a reply can carry decodes to the digit value
// the protocol's rule gives it (registers keep its low four bits, contacts
// take it whole), and a reply yields as many values as its frame asks for
// and holds complete.
#include "protocol/decoders.h"

#include <gtest/gtest.h>

namespace {

SendFrame ReadFrame(int area, int start, int dataLength) {
    SendFrame f;
    f.replyDataOffset = 6;
    f.replyDataLength = dataLength;
    f.request.areaType = area;
    f.request.startIndex = start;
    return f;
}

// One reply character: the value of a register reply whose last digit it
// is ("000" before it), and of a contact reply whose first contact it is
// (15 "0" contacts after it).
struct DigitCase {
    int byte;
    unsigned registerValue;
    unsigned contactValue;
};

// Bytes 0x30-0x3F count 0-15, bytes from 0x41 count 10 upwards ('A' 10,
// 'G' 16, 'a' 42, DEL 72), everything else 0; a register digit keeps the
// low four bits.
const DigitCase kDigits[] = {
    {0x00, 0, 0},  {0x02, 0, 0},  {0x20, 0, 0},  {0x2F, 0, 0},  {'0', 0, 0},   {'1', 1, 1},
    {'9', 9, 9},   {':', 10, 10}, {'?', 15, 15}, {'@', 0, 0},   {'A', 10, 10}, {'F', 15, 15},
    {'G', 0, 16},  {'Z', 3, 35},  {'a', 10, 42}, {'f', 15, 47}, {'g', 0, 48},  {'z', 3, 67},
    {0x7F, 8, 72}, {0x80, 0, 0},  {0xC1, 0, 0},  {0xFF, 0, 0},
};

TEST(DecodeDigits, RegisterDigitsKeepTheirLowFourBits) {
    for (const DigitCase &c : kDigits) {
        QByteArray reply("\x02"
                         "01460"
                         "000",
                         9);
        reply.append(static_cast<char>(c.byte));
        reply.append("00\x03", 3);
        const fatek::ReadReply r = fatek::DecodeReadReply(ReadFrame(AreaD, 7, 4), reply);
        ASSERT_EQ(r.count, 1) << "byte " << c.byte;
        EXPECT_EQ(r.Value(0), c.registerValue) << "byte " << c.byte;
    }
}

TEST(DecodeDigits, ContactCharactersEnterWhole) {
    for (const DigitCase &c : kDigits) {
        QByteArray reply("\x02"
                         "01440",
                         6);
        reply.append(static_cast<char>(c.byte));
        reply.append(QByteArray(15, '0'));
        reply.append("00\x03", 3);
        const fatek::ReadReply r = fatek::DecodeReadReply(ReadFrame(AreaT, 0, 16), reply);
        ASSERT_EQ(r.count, 1) << "byte " << c.byte;
        EXPECT_EQ(r.Value(0), c.contactValue) << "byte " << c.byte;
    }
}

TEST(DecodeDigits, EveryByteOutsideTheDigitRangesIsZero) {
    // Below '0', '@' itself, and every byte with the top bit set.
    for (int b = 0; b < 256; ++b) {
        if ((b >= 0x30 && b <= 0x3F) || (b >= 0x41 && b <= 0x7F)) continue;
        QByteArray reply("\x02"
                         "01460"
                         "FFF",
                         9);
        reply.append(static_cast<char>(b));
        reply.append("00\x03", 3);
        EXPECT_EQ(fatek::DecodeReadReply(ReadFrame(AreaD, 0, 4), reply).Value(0), 0xFFF0u) << "byte " << b;
    }
}

// The digit rule written out: what one character adds in its place.
unsigned DigitRule(int b) {
    if (b >= 0x30 && b <= 0x3F) return static_cast<unsigned>(b - 0x30);
    if (b >= 0x41 && b <= 0x7F) return static_cast<unsigned>(b - 0x37) & 0xF;
    return 0;
}

TEST(DecodeDigits, EveryByteInEveryPlaceOfRegistersAndCounters) {
    // Each byte in each digit place, the other places holding digits that
    // differ from place to place, so a place taken for another shows.
    const char fill[] = "5A3C9E17";
    for (const int digits : {4, 8}) {
        const int area = digits == 4 ? AreaD : AreaDRC;
        for (int place = 0; place < digits; ++place) {
            for (int b = 0; b < 256; ++b) {
                QByteArray data(fill, digits);
                data[place] = static_cast<char>(b);
                unsigned expected = 0;
                for (int k = 0; k < digits; ++k)
                    expected = expected << 4 | DigitRule(static_cast<uint8_t>(data[k]));
                const QByteArray reply = QByteArray("\x02"
                                                    "01460",
                                                    6) +
                                         data + QByteArray("00\x03", 3);
                const fatek::ReadReply r = fatek::DecodeReadReply(ReadFrame(area, 0, digits), reply);
                ASSERT_EQ(r.count, 1);
                EXPECT_EQ(r.Value(0), expected) << digits << " digits, byte " << b << " in place " << place;
            }
        }
    }
}

// What a reply yields: its area, start and station from the frame, and
// only values its frame asks for and the array holds complete.
struct ShapeCase {
    const char *what;
    int area;
    int dataLength;
    QByteArray data;
    int count;
    unsigned first;
};

TEST(DecodeReply, ValuesAsTheFrameAsksAndTheReplyHolds) {
    const ShapeCase cases[] = {
        {"two registers", AreaD, 8, "12ABFFFF", 2, 0x12AB},
        {"a word view", AreaM, 4, "8001", 1, 0x8001},
        {"one counter", AreaDRC, 8, "0001E240", 1, 0x0001E240},
        {"sixteen contacts", AreaC, 16, "1100000000000001", 1, 0x8003},
        {"the frame asks for fewer", AreaD, 4, "12345678", 1, 0x1234},
        {"the reply is cut in a value", AreaR, 8, "ABCD12", 1, 0xABCD},
        {"the reply holds none whole", AreaDRC, 8, "0000", 0, 0},
        {"the frame expects no data", AreaD, 0, "1234", 0, 0},
    };
    for (const ShapeCase &c : cases) {
        SendFrame f = ReadFrame(c.area, 100, c.dataLength);
        f.request.station = 3;
        const QByteArray reply = QByteArray("\x02"
                                            "03460") +
                                 c.data;
        const fatek::ReadReply r = fatek::DecodeReadReply(f, reply);
        EXPECT_EQ(r.count, c.count) << c.what;
        if (c.count == 0) continue;
        EXPECT_EQ(r.areaType, c.area) << c.what;
        EXPECT_EQ(r.start, 100) << c.what;
        EXPECT_EQ(r.station, 3) << c.what;
        EXPECT_EQ(r.Value(0), c.first) << c.what;
    }
}

TEST(DecodeReply, AFrameWithoutAnAreaYieldsNothing) {
    SendFrame f = ReadFrame(AreaTypeCount, 0, 4);
    EXPECT_EQ(fatek::DecodeReadReply(f, QByteArray("\x02"
                                                   "014601234C7\x03"))
                  .count,
              0);
    f = ReadFrame(-1, 0, 4);
    EXPECT_EQ(fatek::DecodeReadReply(f, QByteArray("\x02"
                                                   "014601234C7\x03"))
                  .count,
              0);
}

} // namespace
