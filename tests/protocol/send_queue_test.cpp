// The send queue keeps copies of the encoders' frame records, each in
// storage of its own: the host holds the head's address while it transmits.
#include "lists/record_list.h"
#include "protocol/encoders.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

TEST(SendQueue, QueuedCopyOutlivesTheEncodersRecord) {
    fatek::RecordList<SendFrame> queue;
    {
        auto built = std::make_unique<SendFrame>();
        VarInfo entry;
        entry.areaType = AreaR;
        entry.startIndex = 100;
        entry.count = 1;
        entry.station = 1;
        entry.varName = QStringLiteral("pump");
        entry.addressText = QStringLiteral("100");
        entry.payload = QByteArray("\x34\x12", 2);
        ASSERT_TRUE(fatek::EncodeWriteRequest(entry, *built));
        queue.append(*built);
        // The encoder's record goes, and its byte arrays are changed first.
        built->frameBytes.fill('X');
        built->request.payload.fill('Y');
        built->request.varName.fill(QLatin1Char('Z'));
    }
    ASSERT_EQ(queue.size(), 1);
    const SendFrame &queued = queue.head();
    EXPECT_EQ(queued.frameBytes, QByteArray("\x02"
                                            "014701R0010012343C\x03"));
    EXPECT_EQ(queued.frameLength, 20);
    EXPECT_EQ(queued.replyLength, 9);
    EXPECT_EQ(queued.request.payload, QByteArray("\x34\x12", 2));
    EXPECT_EQ(queued.request.varName, QStringLiteral("pump"));
    EXPECT_EQ(queued.request.addressText, QStringLiteral("100"));
}

TEST(SendQueue, HeadKeepsItsAddressWhileTheQueueGrowsAndShrinksBehindIt) {
    fatek::RecordList<SendFrame> queue;
    SendFrame frame;
    frame.frameLength = 1;
    queue.append(frame);
    const SendFrame *head = &queue.head();
    for (int i = 2; i < 2000; ++i) {
        frame.frameLength = i;
        queue.append(frame);
    }
    EXPECT_EQ(&queue.head(), head);
    EXPECT_EQ(queue.head().frameLength, 1);
    const SendFrame *second = &queue.at(1);
    queue.removeHead();
    EXPECT_EQ(&queue.head(), second);
    EXPECT_EQ(queue.head().frameLength, 2);
    queue.clear();
    EXPECT_TRUE(queue.empty());
}

} // namespace
