// The two roads through the exchange loop, end to end over the exports: a
// planned cyclic read into the register image, and a host write out to the
// PLC; the same in the binary forwarding format.
#include "support/driver_fixture.h"
#include "support/frames.h"

namespace {

using testframes::Fatek;
using testplc::DriverTest;
using testplc::Exchange;
using testplc::Words;

QByteArray Bytes(std::initializer_list<int> bytes) {
    QByteArray out;
    for (int b : bytes)
        out.append(static_cast<char>(b));
    return out;
}

class CycleRoads : public DriverTest {};

TEST_F(CycleRoads, CyclicReadOfTwoVariablesIsOneBlockReadIntoTheImage) {
    const uint16_t plcValues[6] = {0x1234, 0xABCD, 0x0102, 0x0304, 0xBEEF, 0x00FF};
    for (int i = 0; i < 6; ++i)
        plc.At(1).D[static_cast<size_t>(100 + i)] = plcValues[i];
    ASSERT_EQ(Plan({{AreaD, "100", 2}, {AreaD, "104", 2}}), 1);

    const Exchange x = Once();
    ASSERT_TRUE(x.sent);
    EXPECT_EQ(x.frame, Fatek("014606D0010068"));
    EXPECT_EQ(x.replyLength, 33);
    EXPECT_EQ(x.reply, Fatek("01460"
                             "1234ABCD01020304BEEF00FF"
                             "59"));
    EXPECT_EQ(x.resultCode, ResultDone);
    EXPECT_EQ(x.result.areaType, AreaD);
    EXPECT_EQ(x.result.startIndex, 100);
    EXPECT_EQ(x.result.count, 6);
    EXPECT_TRUE(x.result.payload.isEmpty());

    EXPECT_EQ(Image(AreaD, "100", 2), Bytes({0x34, 0x12, 0xCD, 0xAB}));
    EXPECT_EQ(Image(AreaD, "104", 2), Bytes({0xEF, 0xBE, 0xFF, 0x00}));
    EXPECT_EQ(Image(AreaD, "102", 2), Words({0x0102, 0x0304})); // the gap is read with the block

    // The one entry went to the end of the cyclic list and comes again.
    plc.At(1).D[101] = 0x4321;
    const Exchange again = Once();
    EXPECT_EQ(again.frame, Fatek("014606D0010068"));
    EXPECT_EQ(Image(AreaD, "101", 1), Words({0x4321}));
}

TEST_F(CycleRoads, RegisterWriteGoesOutAsFortySevenAndCompletesOnItsNineByteReply) {
    ASSERT_EQ(Write(AreaD, "100", Words({0x1234}), 1, 3, 8), 1);

    const Exchange x = Once();
    ASSERT_TRUE(x.sent);
    EXPECT_EQ(x.frame, Fatek("014701D0010012342E"));
    EXPECT_EQ(x.replyLength, 9);
    EXPECT_EQ(x.reply, Fatek("01470FE"));
    EXPECT_EQ(x.resultCode, ResultDone);
    EXPECT_EQ(plc.At(1).D[100], 0x1234);
    EXPECT_EQ(Image(AreaD, "100", 1), Words({0x1234}));

    // The result is the handled write entry, without its values.
    EXPECT_EQ(x.result.ownerId, 3);
    EXPECT_EQ(x.result.ownerItem, 8);
    EXPECT_EQ(x.result.requestKind, RequestWrite);
    EXPECT_EQ(x.result.areaType, AreaD);
    EXPECT_EQ(x.result.startIndex, 100);
    EXPECT_EQ(x.result.count, 1);
    EXPECT_TRUE(x.result.payload.isEmpty());

    // The write is done: nothing is left to send.
    EXPECT_FALSE(Once().sent);
    EXPECT_EQ(plc.Requests().size(), 1);
}

TEST_F(CycleRoads, PointWritesGoOutAsFortyTwo) {
    ASSERT_EQ(Write(AreaM, "10", QByteArray(1, 1), 1), 1);
    Exchange x = Once();
    EXPECT_EQ(x.frame, Fatek("01423M00100A"));
    EXPECT_EQ(x.reply, Fatek("01420F9"));
    EXPECT_EQ(x.resultCode, ResultDone);
    EXPECT_EQ(plc.At(1).M[10], 1);

    ASSERT_EQ(Write(AreaM, "10", QByteArray(1, 0), 1), 1);
    x = Once();
    EXPECT_EQ(x.frame, Fatek("01424M00100B"));
    EXPECT_EQ(x.resultCode, ResultDone);
    EXPECT_EQ(plc.At(1).M[10], 0);
}

TEST_F(CycleRoads, WritesAreServedBeforeTheCyclicList) {
    ASSERT_EQ(Plan({{AreaD, "200", 1}}), 1);
    plc.At(1).D[200] = 0x0042;
    ASSERT_EQ(Write(AreaD, "100", Words({0xABCD}), 1), 1);

    const std::vector<Exchange> xs = Run(2);
    EXPECT_EQ(xs[0].frame, Fatek("014701D00100ABCD6E"));
    EXPECT_EQ(xs[1].frame, Fatek("014601D0020064"));
    EXPECT_EQ(xs[1].reply, Fatek("01460"
                                 "0042"
                                 "C3"));
    EXPECT_EQ(plc.At(1).D[100], 0xABCD);
    EXPECT_EQ(Image(AreaD, "200", 1), Words({0x0042}));
}

TEST_F(CycleRoads, FrameStaysInFlightUntilItsReplyIsHandled) {
    ASSERT_EQ(Plan({{AreaD, "100", 2}}), 1);
    SendFrame *first = ComCommunication();
    ASSERT_NE(first, nullptr);
    const ComInfo before = info;
    // Writes queued meanwhile do not displace the frame in flight.
    ASSERT_EQ(Write(AreaD, "300", Words({1}), 1), 1);
    EXPECT_EQ(ComCommunication(), first);
    EXPECT_EQ(ComCommunication(), first);
    EXPECT_EQ(info.cycleDone, before.cycleDone);
    EXPECT_EQ(info.frameCount, before.frameCount);
    EXPECT_EQ(info.framesDone, before.framesDone);

    QByteArray reply = plc.Answer(first->frameBytes);
    EXPECT_EQ(DataCom(&reply, reply.size())->resultCode, ResultDone);
    EXPECT_EQ(Once().Command(), QByteArray("47"));
}

TEST_F(CycleRoads, FrameCountAboveOneDefersTheListUpkeep) {
    ASSERT_EQ(Write(AreaD, "100", Words({0x1234}), 1), 1);
    SendFrame *f = ComCommunication();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(info.frameCount, 1);
    EXPECT_EQ(info.framesDone, 0);
    info.frameCount = 2; // the host expects a second frame for this request
    QByteArray reply = plc.Answer(f->frameBytes);
    EXPECT_EQ(DataCom(&reply, reply.size())->resultCode, ResultDone);
    EXPECT_EQ(info.framesDone, 1);

    // The entry was not taken out: the next call builds its frame again.
    const Exchange x = Once();
    EXPECT_EQ(x.frame, Fatek("014701D0010012342E"));
    EXPECT_EQ(x.resultCode, ResultDone);
    EXPECT_FALSE(Once().sent);
}

TEST_F(CycleRoads, DataComWithNothingInFlightKeepsThePreviousResult) {
    ASSERT_EQ(Write(AreaD, "100", Words({0x1234}), 1, 5, 6), 1);
    ASSERT_EQ(Once().resultCode, ResultDone);
    QByteArray junk("xyz");
    const VarInfo *r = DataCom(&junk, 3);
    EXPECT_EQ(r->resultCode, ResultDone);
    EXPECT_EQ(r->ownerId, 5);
    EXPECT_EQ(r->ownerItem, 6);
    EXPECT_EQ(r->startIndex, 100);
    EXPECT_EQ(info.retryCount, 0);
}

// Forwarding frames: the request's description in binary, replies judged
// by their length alone (they come from whatever the host forwards to).
class CycleForwarding : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        info.forwardMode = FormatForward;
        info.linkId = 3;
    }
    static QByteArray Reply(int length, const char *data) {
        QByteArray r(length, '?');
        r.replace(6, static_cast<int>(qstrlen(data)), data);
        return r;
    }
};

TEST_F(CycleForwarding, ReadFrameAndALengthOnlyReply) {
    VarInfo e = ReadEntry(AreaR, 100, 4);
    ASSERT_EQ(AddListReadVar(&e), 1);
    const Exchange x =
        testplc::ExchangeOnce([](const QByteArray &) { return Reply(25, "1234ABCD00010002"); });
    ASSERT_TRUE(x.sent);
    EXPECT_EQ(x.frame, Bytes({0x16, 0x00, 0x00, 0x03, 0x01, 0x00, 0x06, 0x00, 0x00, 0x00, 0x64,
                              0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x88}));
    EXPECT_EQ(x.replyLength, 25);
    EXPECT_EQ(x.resultCode, ResultDone); // no STX, no ETX, no checksum: still accepted
    EXPECT_EQ(Image(AreaR, "100", 4), Words({0x1234, 0xABCD, 0x0001, 0x0002}));

    // One byte short: a wrong length.
    const Exchange y =
        testplc::ExchangeOnce([](const QByteArray &) { return Reply(24, "FFFFFFFFFFFFFFFF"); });
    EXPECT_EQ(y.resultCode, ResultBadReply);
    EXPECT_EQ(Image(AreaR, "100", 4), Words({0x1234, 0xABCD, 0x0001, 0x0002}));
}

TEST_F(CycleForwarding, WriteFrameCarriesThePayload) {
    VarInfo e = WriteEntry(AreaD, 10, 1, Bytes({0x34, 0x12}));
    e.ownerId = 7;
    ASSERT_EQ(AddListWriteVar(&e, 1), 1);
    const Exchange x = testplc::ExchangeOnce([](const QByteArray &) { return QByteArray(9, 'z'); });
    EXPECT_EQ(x.frame, Bytes({0x18, 0x07, 0x01, 0x03, 0x01, 0x00, 0x07, 0x00, 0x00, 0x00, 0x0A, 0x00,
                              0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x34, 0x12, 0x7C}));
    EXPECT_EQ(x.resultCode, ResultDone);
    EXPECT_EQ(x.result.ownerId, 7);
    EXPECT_EQ(Image(AreaD, "10", 1), Words({0x1234}));
}

// The judgment follows the frame in flight, not ComInfo's current setting
// or the frame's spare fields, which belong to the host.
TEST_F(CycleForwarding, JudgmentFollowsTheFormatOfTheFrameInFlight) {
    VarInfo e = ReadEntry(AreaD, 100, 1);
    ASSERT_EQ(AddListReadVar(&e), 1);

    // A forwarding frame answered after the host went back to Fatek frames.
    SendFrame *f = ComCommunication();
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->frameLength, 22);
    info.forwardMode = FormatFatek;
    f->spare1 = f->spare2 = f->spare3 = 0;
    QByteArray garbage = Reply(13, "00C0");
    EXPECT_EQ(DataCom(&garbage, garbage.size())->resultCode, ResultDone);
    EXPECT_EQ(Image(AreaD, "100", 1), Words({0x00C0}));

    // A Fatek frame answered after the host switched to forwarding: the
    // same garbage is refused, whatever the spare fields hold.
    plc.At(1).D[100] = 0x0BAD;
    f = ComCommunication();
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->frameBytes, Fatek("014601D0010063"));
    info.forwardMode = FormatForward;
    f->spare1 = f->spare2 = f->spare3 = 1;
    EXPECT_EQ(DataCom(&garbage, garbage.size())->resultCode, ResultBadReply);
    EXPECT_EQ(Image(AreaD, "100", 1), Words({0x00C0}));
}

} // namespace
