// Every byte a reply can carry decodes to the digit value the protocol's
// rule gives it: registers keep its low four bits, contacts take it whole.
#include "image/register_image.h"
#include "protocol/frame.h"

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

TEST(DecodeDigits, EveryByteInARegisterReply) {
    fatek::RegisterImage image;
    for (int b = 0; b < 256; ++b) {
        QByteArray reply("\x02"
                         "01460"
                         "000",
                         9);
        reply.append(static_cast<char>(b));
        reply.append("00\x03", 3);
        image.StoreResponse(ReadFrame(AreaD, 7, 4), reply, false);
        const unsigned expected = static_cast<unsigned>(fatek::HexValue(static_cast<char>(b))) & 0xF;
        EXPECT_EQ(image.Register(AreaD - AreaR, 7), expected) << "byte " << b;
    }
}

TEST(DecodeDigits, EveryByteInAContactReply) {
    fatek::RegisterImage image;
    for (int b = 0; b < 256; ++b) {
        // The byte as the first contact, all others "0": the word is its value.
        QByteArray reply("\x02"
                         "01440",
                         6);
        reply.append(static_cast<char>(b));
        reply.append(QByteArray(15, '0'));
        reply.append("00\x03", 3);
        image.StoreResponse(ReadFrame(AreaT, 0, 16), reply, false);
        const unsigned expected = static_cast<unsigned>(fatek::HexValue(static_cast<char>(b))) & 0xFFFF;
        EXPECT_EQ(image.BitWord(AreaT, 0), expected) << "byte " << b;
    }
}

} // namespace
