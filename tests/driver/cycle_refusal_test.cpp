// Refusals: a sound 9-byte reply whose error character is not "0" ends the
// request in flight at once, with no retry, and leaves the link healthy and
// every other pending request queued. A refused write leaves the image as
// it was before its frame was built.
#include "support/driver_fixture.h"

#include <ostream>
#include <string>
#include <tuple>

namespace {

using testplc::CallbackCall;
using testplc::DriverTest;
using testplc::Exchange;
using testplc::SimPlc;
using testplc::Words;
using Fault = SimPlc::Fault;

// A request frame to station 1: command, body, then the test PLC's checksum.
QByteArray F(const char *command, const char *body) {
    return SimPlc::Frame(1, command, body);
}

enum class Target { CyclicRead, Write, OnceRead };

struct RefusalCase {
    const char *name;
    Target target;
    char error;  // the refusal's error character
    Fault fault; // how the test PLC refuses
    int retries; // retryLimit: a refusal is never retried
};

void PrintTo(const RefusalCase &c, std::ostream *os) {
    *os << c.name;
}

const RefusalCase kRefusals[] = {
    {"CyclicReadA", Target::CyclicRead, 'A', Fault::ErrorReply, 0},
    {"CyclicRead4Retries3", Target::CyclicRead, '4', Fault::ErrorReply, 3},
    {"WriteA", Target::Write, 'A', Fault::ErrorReply, 0},
    {"Write2Retries3", Target::Write, '2', Fault::ErrorCode, 3},
    {"OnceReadA", Target::OnceRead, 'A', Fault::ErrorReply, 2},
    {"OnceRead9", Target::OnceRead, '9', Fault::ErrorReply, 0},
};

struct Owner {
    const char *name;
    int ownerId;
    int k;
};
const Owner kOwners[] = {{"Owner0", 0, 0}, {"Owner4", 4, 4}, {"Owner12", 12, 0}, {"OwnerMinus1", -1, 0}};

class CycleRefusal : public DriverTest,
                     public ::testing::WithParamInterface<std::tuple<RefusalCase, Owner, bool>> {};

TEST_P(CycleRefusal, EndsTheRequestAndKeepsEverythingElse) {
    const RefusalCase &c = std::get<0>(GetParam());
    const Owner &owner = std::get<1>(GetParam());
    const bool own = std::get<2>(GetParam());
    info.retryLimit = c.retries;

    info.comMode = ComModeImageOnly;
    ASSERT_EQ(Write(AreaD, "100", Words({0x5555, 0x6666}), 2), 1);
    ASSERT_EQ(Write(AreaD, "500", Words({0x0BAD}), 1), 1);
    info.comMode = ComModeToPlc;
    plc.At(1).D[100] = 0x1234;
    plc.At(1).D[400] = 0x4444;

    // The request in flight; then one more cyclic entry (D200).
    VarInfo e =
        c.target == Target::Write ? WriteEntry(AreaD, 100, 1, Words({0x7777})) : ReadEntry(AreaD, 100, 2);
    e.ownerId = owner.ownerId;
    e.ownerItem = 5;
    if (!own) e.linkId = kLink + 1;
    if (c.target == Target::CyclicRead) {
        ASSERT_EQ(AddListReadVar(&e), 1);
    } else if (c.target == Target::Write) {
        ASSERT_EQ(AddListWriteVar(&e, 1), 1);
    } else {
        // Two blocks (D100 x32, D132 x8): the second goes with the first.
        e.count = 40;
        ASSERT_EQ(AddListOnceReadVar(&e, 0), 2);
    }
    VarInfo other = ReadEntry(AreaD, 200, 1);
    AddListReadVar(&other);
    plc.errorChar = c.error;
    plc.Inject(c.fault);

    // Queued while the frame is on its way: none of them is dropped.
    VarInfo lateWrite = WriteEntry(AreaD, 300, 1, Words({0x0303}));
    VarInfo lateOnce = ReadEntry(AreaD, 400, 1);
    lateOnce.ownerId = 9;
    lateOnce.ownerItem = 2;
    const Exchange x = testplc::ExchangeOnce([&](const QByteArray &frame) {
        AddListWriteVar(&lateWrite, 1);
        AddListOnceReadVar(&lateOnce, 1);
        return plc.Answer(frame);
    });
    ASSERT_TRUE(x.sent);
    const QByteArray command = c.target == Target::Write ? "47" : "46";
    EXPECT_EQ(x.reply, SimPlc::Frame(1, command, QByteArray(1, c.error)));
    EXPECT_EQ(x.resultCode, ResultBadReply + owner.k + (own ? 0 : ResultForeignOffset));
    EXPECT_EQ(x.result.ownerId, owner.ownerId);
    EXPECT_EQ(x.result.areaType, AreaD);
    EXPECT_EQ(x.result.startIndex, 100);
    EXPECT_EQ(info.retryCount, 0);
    // Nothing of a refusal is decoded, and a refused write is taken back
    // out of the image.
    EXPECT_EQ(Image(AreaD, "100", 2), Words({0x5555, 0x6666}));
    // Called back at once, as failed, when it was an own one-shot read.
    const std::vector<CallbackCall> refusedCall{{kCallbackArg, owner.ownerId, 5, CallbackAbandoned}};
    EXPECT_EQ(callbacks, c.target == Target::OnceRead && own ? refusedCall : std::vector<CallbackCall>{});

    // The link is healthy: a value written now waits for its frame.
    EXPECT_EQ(Write(AreaD, "500", Words({0x5050}), 1), 2); // the late write and this one
    EXPECT_EQ(Image(AreaD, "500", 1), Words({0x0BAD}));

    // Nothing was purged: the late write, the new write and the late
    // one-shot read go out, then the cyclic list from D200 on (a refused
    // cyclic entry went to its end). The refused request is not sent again.
    const std::vector<Exchange> next = Run(4);
    EXPECT_EQ(next[0].frame, F("47", "01D003000303"));
    EXPECT_EQ(next[1].frame, F("47", "01D005005050"));
    EXPECT_EQ(next[2].frame, F("46", "01D00400"));
    EXPECT_EQ(next[3].frame, F("46", "01D00200"));
    for (const Exchange &n : next)
        EXPECT_EQ(n.resultCode, ResultDone);
    EXPECT_EQ(plc.At(1).D[300], 0x0303);
    EXPECT_EQ(plc.At(1).D[500], 0x5050);
    EXPECT_EQ(Image(AreaD, "400", 1), Words({0x4444}));
    EXPECT_EQ(plc.At(1).D[100], 0x1234) << "the refused write was carried out";
    std::vector<CallbackCall> all =
        c.target == Target::OnceRead && own ? refusedCall : std::vector<CallbackCall>{};
    all.push_back({kCallbackArg, 9, 2, CallbackDone});
    EXPECT_EQ(callbacks, all);
    const Exchange after = Once();
    EXPECT_EQ(after.frame, c.target == Target::CyclicRead ? F("46", "02D00100") : F("46", "01D00200"));
}

INSTANTIATE_TEST_SUITE_P(Table, CycleRefusal,
                         ::testing::Combine(::testing::ValuesIn(kRefusals), ::testing::ValuesIn(kOwners),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<RefusalCase, Owner, bool>> &p) {
                             return std::string(std::get<0>(p.param).name) + "_" + std::get<1>(p.param).name +
                                    (std::get<2>(p.param) ? "_Own" : "_Foreign");
                         });

class Refusals : public DriverTest {};

// A refusal after failures of the same request still ends it: no further
// retry, retryCount back to 0, the link healthy, nothing purged.
TEST_F(Refusals, AfterEarlierFailuresStillEndsTheRequest) {
    info.retryLimit = 3;
    VarInfo a = ReadEntry(AreaD, 100, 2);
    VarInfo b = ReadEntry(AreaD, 200, 1);
    AddListReadVar(&a);
    AddListReadVar(&b);
    plc.Inject(Fault::Drop);
    plc.Inject(Fault::BadChecksum);
    plc.Inject(Fault::ErrorReply);
    EXPECT_EQ(Once().resultCode, ResultRetry);
    EXPECT_EQ(Once().resultCode, ResultRetry);
    EXPECT_EQ(info.retryCount, 2);
    VarInfo pending = WriteEntry(AreaD, 300, 1, Words({1}));
    AddListWriteVar(&pending, 1);
    const Exchange x = Once();
    EXPECT_EQ(x.frame, F("46", "02D00100"));
    EXPECT_EQ(x.resultCode, ResultBadReply);
    EXPECT_EQ(info.retryCount, 0);
    EXPECT_EQ(plc.Requests().size(), 3);
    // The pending write survived; the link is healthy (the write's value
    // reaches the image when its frame is built, not before).
    EXPECT_EQ(Write(AreaD, "310", Words({0x3131}), 1), 2);
    EXPECT_EQ(Once().frame, F("47", "01D003000001"));
    EXPECT_EQ(Once().frame, F("47", "01D003103131"));
    EXPECT_EQ(Once().frame, F("46", "01D00200"));
}

// The unit refuses a write of an element it holds no value for: the value
// the image took when the frame was built goes again, so that the image
// does not show for ever what the unit never held (D200 is not polled).
TEST_F(Refusals, RefusedWriteIsTakenBackOutOfTheImage) {
    info.comMode = ComModeImageOnly;
    ASSERT_EQ(Write(AreaD, "200", Words({0x0BAD, 0x0C0D, 0x0E0F}), 3), 1);
    info.comMode = ComModeToPlc;
    ASSERT_EQ(Write(AreaD, "200", Words({0x1234}), 1), 1);
    const QByteArray refusal = QByteArray("\x02"
                                          "01472"
                                          "00\x03");
    const Exchange x = testplc::ExchangeOnce([&](const QByteArray &frame) {
        EXPECT_EQ(frame, QByteArray("\x02"
                                    "014701D0020012342F\x03"));
        EXPECT_EQ(Image(AreaD, "200", 1), Words({0x1234})); // taken as the frame was built
        return refusal;
    });
    EXPECT_EQ(x.resultCode, ResultBadReply);
    EXPECT_EQ(Image(AreaD, "200", 1), Words({0x0BAD}));

    // Two registers; while the frame is on its way D202 gets a value of
    // another write (image only here; a read reply does the same): D202
    // keeps that one, D201 goes back.
    ASSERT_EQ(Write(AreaD, "201", Words({0x1111, 0x2222}), 2), 1);
    const Exchange y = testplc::ExchangeOnce([&](const QByteArray &frame) {
        EXPECT_EQ(frame, QByteArray("\x02"
                                    "014702D0020111112222F3\x03"));
        info.comMode = ComModeImageOnly;
        Write(AreaD, "202", Words({0x7070}), 1);
        info.comMode = ComModeToPlc;
        return QByteArray("\x02"
                          "01474"
                          "02\x03");
    });
    EXPECT_EQ(y.resultCode, ResultBadReply);
    EXPECT_EQ(Image(AreaD, "200", 3), Words({0x0BAD, 0x0C0D, 0x7070}));
    EXPECT_EQ(info.retryCount, 0);
}

// A refusal ends the request whatever frameCount says.
TEST_F(Refusals, EndsTheRequestWhateverFrameCountSays) {
    VarInfo a = ReadEntry(AreaD, 100, 2);
    VarInfo b = ReadEntry(AreaD, 200, 1);
    AddListReadVar(&a);
    AddListReadVar(&b);
    plc.Inject(Fault::ErrorReply);
    const Exchange x = testplc::ExchangeOnce([&](const QByteArray &frame) {
        info.frameCount = 3;
        return plc.Answer(frame);
    });
    EXPECT_EQ(x.resultCode, ResultBadReply);
    EXPECT_EQ(x.result.startIndex, 100);
    EXPECT_EQ(Once().frame, F("46", "01D00200"));
}

// A cyclic entry the unit always refuses takes its turn like any other, so
// the cycle still completes and cycleDone is set.
TEST_F(Refusals, AlwaysRefusedCyclicEntryStillLetsTheCycleComplete) {
    plc.fbsRanges = true;
    VarInfo bad = ReadEntry(AreaM, 2000, 1); // WM2000 names M2000-M2015: past M2001
    VarInfo good = ReadEntry(AreaD, 100, 1);
    AddListReadVar(&bad);
    AddListReadVar(&good);
    std::vector<int> codes, done;
    for (int i = 0; i < 5; ++i) {
        const Exchange x = Once();
        codes.push_back(x.resultCode);
        done.push_back(info.cycleDone);
    }
    EXPECT_EQ(codes,
              (std::vector<int>{ResultBadReply, ResultDone, ResultBadReply, ResultDone, ResultBadReply}));
    EXPECT_EQ(done, (std::vector<int>{0, 0, 1, 1, 1}));
}

// An own one-shot read whose first block is refused: one callback, status
// 2, and its later blocks are not sent; another request is served whole.
TEST_F(Refusals, RefusedOneShotBlockEndsItsRequestOnly) {
    plc.fbsRanges = true;
    VarInfo direct = ReadEntry(AreaM, 2000, 1); // queued as given: WM2000 is refused
    direct.ownerId = 3;
    direct.ownerItem = 1;
    VarInfo second = direct;
    second.startIndex = 0;
    AddListOnceReadVar(&direct, 1);
    AddListOnceReadVar(&second, 1);
    VarInfo fine = ReadEntry(AreaD, 10, 2);
    fine.ownerId = 4;
    fine.ownerItem = 1;
    fine.addressText = QStringLiteral("10");
    AddListOnceReadVar(&fine, 0);
    const std::vector<Exchange> xs = Run(3);
    EXPECT_EQ(xs[0].frame, F("46", "01WM2000"));
    EXPECT_EQ(xs[0].resultCode, ResultBadReply + 3); // 71 + ownerId 3
    EXPECT_EQ(xs[1].frame, F("46", "02D00010"));
    EXPECT_EQ(xs[1].resultCode, ResultDone);
    EXPECT_FALSE(xs[2].sent);
    EXPECT_EQ(callbacks, (std::vector<CallbackCall>{{kCallbackArg, 3, 1, CallbackAbandoned},
                                                    {kCallbackArg, 4, 1, CallbackDone}}));
}

// Replies to forwarding frames are judged by their length alone: a 9-byte
// refusal-shaped reply to a read that expects more is a reply of the wrong
// length (retried, then abandoned).
TEST_F(Refusals, ForwardingRepliesAreJudgedByLengthOnly) {
    info.forwardMode = FormatForward;
    info.retryLimit = 1;
    VarInfo a = ReadEntry(AreaD, 100, 2);
    a.forwardMode = FormatForward;
    AddListReadVar(&a);
    const QByteArray refusal = SimPlc::Frame(1, "46", "A");
    const auto answer = [&](const QByteArray &) { return refusal; };
    EXPECT_EQ(testplc::ExchangeOnce(answer).resultCode, ResultRetry);
    EXPECT_EQ(testplc::ExchangeOnce(answer).resultCode, ResultBadReply);
}

} // namespace
