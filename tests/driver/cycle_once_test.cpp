// One-shot reads: a request cut into blocks is reported to the host exactly
// once, with status 1 when its last block is read and status 2 when it is
// abandoned or loses blocks to a purge.
#include "support/driver_fixture.h"
#include "support/frames.h"

#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>

namespace {

using testplc::CallbackCall;
using testplc::DriverTest;
using testplc::Exchange;
using testplc::Words;
using Fault = testplc::SimPlc::Fault;
using Calls = std::vector<CallbackCall>;
using testframes::Fatek;

// "0146 D00500": station, command and element of a frame; "-" for none.
std::string Label(const Exchange &x) {
    if (!x.sent) return "-";
    return (x.frame.mid(1, 4) + " " + x.frame.mid(7, 6)).toStdString();
}

class CycleOnce : public DriverTest {
protected:
    // A one-shot read of D registers through the filtered path (split into
    // blocks of maxUnitsPerFrame).
    int Request(int ownerId, int ownerItem, int start, int count, int station = 1) {
        VarInfo e = ReadEntry(AreaD, start, count, station);
        e.ownerId = ownerId;
        e.ownerItem = ownerItem;
        return AddListOnceReadVar(&e, 0);
    }
    CallbackCall Done(int ownerId, int ownerItem) const {
        return {kCallbackArg, ownerId, ownerItem, CallbackDone};
    }
    CallbackCall Abandoned(int ownerId, int ownerItem) const {
        return {kCallbackArg, ownerId, ownerItem, CallbackAbandoned};
    }
};

TEST_F(CycleOnce, SplitRequestIsCalledBackOnceAfterItsLastBlock) {
    for (int i = 0; i < 70; ++i)
        plc.At(1).D[static_cast<size_t>(100 + i)] = static_cast<uint16_t>(0x100 + i);
    ASSERT_EQ(Request(4, 9, 100, 70), 3);
    QByteArray seenInCallback;
    onCallback = [&](const CallbackCall &) { seenInCallback = Image(AreaD, "164", 6); };

    Exchange x = Once();
    EXPECT_EQ(x.frame, Fatek("014620D0010064"));
    EXPECT_EQ(x.resultCode, ResultDone);
    EXPECT_TRUE(callbacks.empty());
    x = Once();
    EXPECT_EQ(x.frame, Fatek("014620D0013269"));
    EXPECT_TRUE(callbacks.empty());
    x = Once();
    EXPECT_EQ(x.frame, Fatek("014606D0016472"));
    EXPECT_EQ(x.resultCode, ResultDone);
    EXPECT_EQ(x.result.ownerId, 4);
    EXPECT_EQ(x.result.ownerItem, 9);
    EXPECT_EQ(callbacks, (Calls{Done(4, 9)}));
    // The callback could already read the values of its last block.
    EXPECT_EQ(seenInCallback, Words({0x140, 0x141, 0x142, 0x143, 0x144, 0x145}));

    EXPECT_FALSE(Once().sent);
    EXPECT_EQ(callbacks.size(), 1u);
}

TEST_F(CycleOnce, AbandonedFirstBlockIsCalledBackOnceAndTakesTheOtherBlocksAlong) {
    info.retryLimit = 1;
    ASSERT_EQ(Request(4, 9, 100, 70), 3);
    plc.Inject(Fault::Drop, 2);
    EXPECT_EQ(Once().resultCode, ResultRetry);
    EXPECT_TRUE(callbacks.empty());
    EXPECT_EQ(Once().resultCode, ResultNoReply + 4);
    EXPECT_EQ(callbacks, (Calls{Abandoned(4, 9)}));
    EXPECT_FALSE(Once().sent);
    EXPECT_EQ(callbacks.size(), 1u);
    EXPECT_EQ(plc.Requests().size(), 2);
}

TEST_F(CycleOnce, AbandonedLaterBlockIsCalledBackOnceAsAbandoned) {
    ASSERT_EQ(Request(4, 9, 100, 70), 3);
    EXPECT_EQ(Once().resultCode, ResultDone);
    plc.Inject(Fault::BadChecksum);
    EXPECT_EQ(Once().resultCode, ResultBadReply + 4);
    EXPECT_EQ(callbacks, (Calls{Abandoned(4, 9)}));
    EXPECT_FALSE(Once().sent);
    EXPECT_EQ(callbacks.size(), 1u);
}

TEST_F(CycleOnce, EveryOwnRequestThatLosesBlocksToThePurgeIsCalledBackOnce) {
    ASSERT_EQ(Request(1, 1, 100, 40), 2);
    ASSERT_EQ(Request(2, 5, 500, 40), 4);
    VarInfo foreign = ReadEntry(AreaD, 600, 1);
    foreign.ownerId = 3;
    foreign.ownerItem = 7;
    foreign.linkId = kLink + 1;
    ASSERT_EQ(AddListOnceReadVar(&foreign, 0), 5);

    plc.Inject(Fault::Drop);
    EXPECT_EQ(Once().resultCode, ResultNoReply + 1);
    EXPECT_EQ(callbacks, (Calls{Abandoned(1, 1), Abandoned(2, 5)}));
    EXPECT_FALSE(Once().sent);
    EXPECT_EQ(callbacks.size(), 2u);
}

TEST_F(CycleOnce, AbandonedWriteCallsBackTheRequestsItPurges) {
    ASSERT_EQ(Request(1, 1, 100, 40), 2);
    ASSERT_EQ(Request(2, 5, 500, 1), 3);
    ASSERT_EQ(Write(AreaD, "300", Words({1}), 1), 1);
    plc.Inject(Fault::Drop);
    const Exchange x = Once();
    EXPECT_EQ(x.Command(), QByteArray("47"));
    EXPECT_EQ(x.resultCode, ResultNoReply);
    EXPECT_EQ(callbacks, (Calls{Abandoned(1, 1), Abandoned(2, 5)}));
    EXPECT_FALSE(Once().sent);
}

TEST_F(CycleOnce, PurgeWithOwnStationsKeepsOtherStationsAndTheCyclicList) {
    info.perVarStation = 1;
    VarInfo c1 = ReadEntry(AreaD, 100, 1, 1), c2 = ReadEntry(AreaD, 100, 1, 2);
    ASSERT_EQ(AddListReadVar(&c1), 1);
    ASSERT_EQ(AddListReadVar(&c2), 2);
    ASSERT_EQ(Request(1, 1, 500, 1, 1), 1);
    ASSERT_EQ(Request(2, 2, 500, 1, 2), 2);

    // While the station-1 read is on its way, writes for both stations come in.
    VarInfo w1 = WriteEntry(AreaD, 300, 1, Words({0x0101}), 1),
            w2 = WriteEntry(AreaD, 301, 1, Words({0x0202}), 2);
    plc.Inject(Fault::Drop);
    const Exchange x = testplc::ExchangeOnce([&](const QByteArray &frame) {
        AddListWriteVar(&w1, 1);
        AddListWriteVar(&w2, 1);
        return plc.Answer(frame);
    });
    EXPECT_EQ(x.frame, Fatek("014601D0050067"));
    EXPECT_EQ(x.resultCode, ResultNoReply + 1);
    EXPECT_EQ(callbacks, (Calls{Abandoned(1, 1)}));

    std::vector<std::string> labels;
    for (const Exchange &y : Run(5))
        labels.push_back(Label(y));
    EXPECT_EQ(labels, (std::vector<std::string>{"0247 D00301", "0246 D00500", "0146 D00100", "0246 D00100",
                                                "0146 D00100"}));
    EXPECT_EQ(callbacks, (Calls{Abandoned(1, 1), Done(2, 2)}));
    EXPECT_EQ(plc.At(2).D[301], 0x0202);
    EXPECT_EQ(plc.At(1).D[300], 0);
}

TEST_F(CycleOnce, WithoutARegisteredCallbackRequestsStillFinish) {
    RegistCallBackFuncIntf(nullptr, 0);
    ASSERT_EQ(Request(1, 1, 100, 40), 2);
    ASSERT_EQ(Request(2, 2, 500, 1), 3);
    EXPECT_EQ(Once().resultCode, ResultDone);
    plc.Inject(Fault::Drop);
    EXPECT_EQ(Once().resultCode, ResultNoReply + 1);
    EXPECT_FALSE(Once().sent);
    EXPECT_TRUE(callbacks.empty());
}

TEST_F(CycleOnce, ForeignRequestIsNeverCalledBack) {
    VarInfo foreign = ReadEntry(AreaD, 600, 1);
    foreign.ownerId = 3;
    foreign.linkId = kLink + 1;
    ASSERT_EQ(AddListOnceReadVar(&foreign, 0), 1);
    EXPECT_EQ(Once().resultCode, ResultForeignDone);
    EXPECT_TRUE(callbacks.empty());
}

TEST_F(CycleOnce, BlocksOfOtherRequestsDoNotDelayTheCallback) {
    ASSERT_EQ(Request(1, 1, 100, 1), 1);
    ASSERT_EQ(Request(1, 2, 200, 1), 2); // same ownerId, another item
    ASSERT_EQ(Request(2, 1, 300, 1), 3); // same item, another ownerId
    EXPECT_EQ(Once().resultCode, ResultDone);
    EXPECT_EQ(callbacks, (Calls{Done(1, 1)}));
    Run(2);
    EXPECT_EQ(callbacks, (Calls{Done(1, 1), Done(1, 2), Done(2, 1)}));
}

// A block for which no frame can be built abandons its request: status 2
// at once, its other blocks go, and the next request is served in the same
// call.
TEST_F(CycleOnce, BlockWithoutAFrameAbandonsItsRequestAndTheNextOneGoesOut) {
    VarInfo bad = ReadEntry(12, 0, 1);
    bad.ownerId = 6;
    bad.ownerItem = 1;
    VarInfo sibling = ReadEntry(AreaD, 600, 1);
    sibling.ownerId = 6;
    sibling.ownerItem = 1;
    VarInfo huge = ReadEntry(AreaD, 650, 0x10000);
    huge.ownerId = 7;
    huge.ownerItem = 3;
    VarInfo next = ReadEntry(AreaD, 700, 1);
    next.ownerId = 8;
    next.ownerItem = 2;
    ASSERT_EQ(AddListOnceReadVar(&bad, 1), 1);
    ASSERT_EQ(AddListOnceReadVar(&sibling, 1), 2);
    ASSERT_EQ(AddListOnceReadVar(&huge, 1), 3);
    ASSERT_EQ(AddListOnceReadVar(&next, 1), 4);

    const Exchange x = Once();
    EXPECT_EQ(Label(x), "0146 D00700");
    EXPECT_EQ(x.resultCode, ResultDone);
    EXPECT_EQ(callbacks, (Calls{Abandoned(6, 1), Abandoned(7, 3), Done(8, 2)}));
    EXPECT_FALSE(Once().sent);
}

// The callback runs inside DataCom with the list lock held: a host thread
// that queues a write meanwhile waits until DataCom has returned.
TEST_F(CycleOnce, CallbackRunsWithTheListsLocked) {
    ASSERT_EQ(Request(1, 1, 100, 1), 1);
    std::atomic<bool> queued{false};
    std::thread writer;
    VarInfo w = WriteEntry(AreaD, 300, 1, Words({1}));
    onCallback = [&](const CallbackCall &) {
        writer = std::thread([&] {
            AddListWriteVar(&w, 1);
            queued = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(queued.load()) << "a list was changed while the callback ran";
    };
    EXPECT_EQ(Once().resultCode, ResultDone);
    ASSERT_TRUE(writer.joinable());
    writer.join();
    EXPECT_TRUE(queued.load());
    EXPECT_EQ(Once().Command(), QByteArray("47"));
}

} // namespace

namespace {

// A request that cannot be queued whole queues nothing and is still called
// back exactly once, with status 2: never from inside AddListOnceReadVar,
// but on the exchange thread at the next ComCommunication or DataCom.
struct UnqueuedCase {
    const char *what;
    int area;
    const char *address;
    int count;
    bool perVarStation;
    int station;
    int result; // what AddListOnceReadVar returns (0: an invalid address)
};

std::ostream &operator<<(std::ostream &os, const UnqueuedCase &c) {
    return os << c.what;
}

class UnqueuedOnceRead : public DriverTest, public ::testing::WithParamInterface<UnqueuedCase> {};

TEST_P(UnqueuedOnceRead, IsCalledBackOnceFromTheExchangeThread) {
    const UnqueuedCase &c = GetParam();
    info.perVarStation = c.perVarStation ? 1 : 0;
    VarInfo e = ReadEntry(c.area, 0, c.count, c.station);
    e.addressText = QString::fromLatin1(c.address);
    e.ownerId = 6;
    e.ownerItem = 3;
    EXPECT_EQ(AddListOnceReadVar(&e, 0), c.result);
    EXPECT_TRUE(callbacks.empty()) << "called back from inside AddListOnceReadVar";
    // Nothing was queued: no frame, and the answer comes with this call.
    EXPECT_EQ(ComCommunication(), nullptr);
    EXPECT_EQ(callbacks, (std::vector<CallbackCall>{{kCallbackArg, 6, 3, CallbackAbandoned}}));
    Run(3);
    EXPECT_EQ(callbacks.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnqueuedOnceRead,
    ::testing::Values(UnqueuedCase{"D10000 x2, outside the image", AreaD, "10000", 2, false, 1, 0},
                      UnqueuedCase{"X20000, outside the image", AreaX, "20000", 1, false, 1, 0},
                      UnqueuedCase{"DRC258 x2, outside the image", AreaDRC, "258", 2, false, 1, 0},
                      UnqueuedCase{"DRC256 x2, beyond the unit", AreaDRC, "256", 2, false, 1, 0},
                      UnqueuedCase{"M2002, beyond the unit", AreaM, "2002", 1, false, 1, 0},
                      UnqueuedCase{"D4096 x2, beyond the unit", AreaD, "4096", 2, false, 1, 0},
                      UnqueuedCase{"R4500 x2, in the gap of R", AreaR, "4500", 2, false, 1, 0},
                      UnqueuedCase{"RC200 per station, beyond the unit", AreaRC, "200", 1, true, 1, 0},
                      UnqueuedCase{"Y256 per station, beyond the unit", AreaY, "256", 1, true, 1, 0},
                      UnqueuedCase{"count 0", AreaD, "100", 0, false, 1, 0},
                      UnqueuedCase{"count -5 of points", AreaM, "10", -5, false, 1, 0},
                      UnqueuedCase{"invalid address DRC150", AreaDRC, "150", 2, false, 1, 0},
                      UnqueuedCase{"negative address", AreaD, "-4", 2, false, 1, 0},
                      UnqueuedCase{"station 256 per station", AreaD, "100", 2, true, 256, 0},
                      UnqueuedCase{"station -1 per station", AreaD, "100", 2, true, -1, 0}),
    [](const ::testing::TestParamInfo<UnqueuedCase> &p) { return "case" + std::to_string(p.index); });

TEST_F(CycleOnce, UnqueuedRequestIsAnsweredAtTheNextDataCom) {
    VarInfo cyclic = ReadEntry(AreaD, 0, 1);
    AddListReadVar(&cyclic);
    SendFrame *f = ComCommunication();
    ASSERT_NE(f, nullptr);
    VarInfo e = ReadEntry(AreaD, 0, 2);
    e.addressText = QStringLiteral("10000");
    e.ownerId = 2;
    e.ownerItem = 8;
    EXPECT_EQ(AddListOnceReadVar(&e, 0), 0);
    EXPECT_TRUE(callbacks.empty());
    QByteArray reply = plc.Answer(f->frameBytes);
    EXPECT_EQ(DataCom(&reply, reply.size())->resultCode, ResultDone);
    EXPECT_EQ(callbacks, (Calls{Abandoned(2, 8)}));
}

// Of 1024 entries only a request that fits whole is queued; one whose
// blocks do not all fit is answered with status 2, and no request is ever
// reported done with a block left unread.
TEST_F(CycleOnce, FullListQueuesRequestsWholeOrAnswersThemFailed) {
    info.maxUnitsPerFrame = 1;
    for (int i = 0; i < 1022; ++i) {
        VarInfo filler = ReadEntry(AreaD, i, 1);
        filler.ownerId = 1000 + i;
        filler.linkId = kLink + 1; // foreign: never called back
        AddListOnceReadVar(&filler, 1);
    }
    EXPECT_EQ(Request(4, 1, 100, 3), 1022); // three blocks, room for two
    EXPECT_EQ(Request(5, 1, 200, 2), 1024); // two blocks: queued
    EXPECT_EQ(Request(6, 1, 300, 1), 1024); // full
    EXPECT_TRUE(callbacks.empty());
    Run(1500); // five one-shot reads, then an empty turn
    EXPECT_EQ(callbacks, (Calls{Abandoned(4, 1), Abandoned(6, 1), Done(5, 1)}));
}

} // namespace
