// Failed replies: their result codes, the retries, and what abandoning a
// request does to the lists, the link state and the image.
#include "support/driver_fixture.h"
#include "support/frames.h"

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
using testframes::Fatek;

enum class Target { CyclicRead, Write };

// Damage done to the test PLC's reply on its way to the driver.
enum class Mangle {
    None,
    ExtraByte, // one byte more than expected
    BadStart,  // byte 0 is not STX, length and checksum are right
    BadEnd,    // the last byte is not ETX, the length is right
};

// A requestKind neither RequestRead nor RequestWrite.
constexpr int kOtherKind = 2;

struct FailureCase {
    const char *name;
    Target target;
    int requestKind;
    bool faulty;
    Fault fault;
    Mangle mangle;
    int code; // result code of an own request with ownerId 0
};

struct Owner {
    const char *name;
    int ownerId;
    int k; // what the ownerId adds to a failure code
};

void PrintTo(const FailureCase &c, std::ostream *os) {
    *os << c.name;
}
void PrintTo(const Owner &o, std::ostream *os) {
    *os << o.name;
}

// Broken replies. A sound refusal (9 bytes, an error character other than
// "0") is an answer and has tests of its own (cycle_refusal_test.cpp); a
// read reply that carries an error character and its data is broken.
const FailureCase kFailures[] = {
    {"ReadNothingReceived", Target::CyclicRead, RequestRead, true, Fault::Drop, Mangle::None, ResultNoReply},
    {"ReadTruncated", Target::CyclicRead, RequestRead, true, Fault::Truncate, Mangle::None, ResultBadReply},
    {"ReadOneByteTooMany", Target::CyclicRead, RequestRead, false, Fault::Drop, Mangle::ExtraByte,
     ResultBadReply},
    {"ReadNoStx", Target::CyclicRead, RequestRead, false, Fault::Drop, Mangle::BadStart, ResultBadReply},
    {"ReadNoEtx", Target::CyclicRead, RequestRead, false, Fault::Drop, Mangle::BadEnd, ResultBadReply},
    {"ReadBadChecksum", Target::CyclicRead, RequestRead, true, Fault::BadChecksum, Mangle::None,
     ResultBadReply},
    {"ReadWrongStation", Target::CyclicRead, RequestRead, true, Fault::WrongStation, Mangle::None,
     ResultBadReply},
    {"ReadWrongCommand", Target::CyclicRead, RequestRead, true, Fault::WrongCommand, Mangle::None,
     ResultBadReply},
    {"ReadPlcErrorCode", Target::CyclicRead, RequestRead, true, Fault::ErrorCode, Mangle::None,
     ResultBadReply},
    {"ReadKind2", Target::CyclicRead, kOtherKind, false, Fault::Drop, Mangle::None, ResultBadKind},
    {"ReadKind2NothingReceived", Target::CyclicRead, kOtherKind, true, Fault::Drop, Mangle::None,
     ResultNoReply},
    {"ReadKind2BadChecksum", Target::CyclicRead, kOtherKind, true, Fault::BadChecksum, Mangle::None,
     ResultBadReply},
    {"WriteNothingReceived", Target::Write, RequestWrite, true, Fault::Drop, Mangle::None, ResultNoReply},
    {"WriteTruncated", Target::Write, RequestWrite, true, Fault::Truncate, Mangle::None, ResultBadReply},
    {"WriteBadChecksum", Target::Write, RequestWrite, true, Fault::BadChecksum, Mangle::None, ResultBadReply},
    {"WriteWrongStation", Target::Write, RequestWrite, true, Fault::WrongStation, Mangle::None,
     ResultBadReply},
    {"WriteWrongCommand", Target::Write, RequestWrite, true, Fault::WrongCommand, Mangle::None,
     ResultBadReply},
    {"WriteNoStx", Target::Write, RequestWrite, false, Fault::Drop, Mangle::BadStart, ResultBadReply},
    {"WriteNoEtx", Target::Write, RequestWrite, false, Fault::Drop, Mangle::BadEnd, ResultBadReply},
    {"WriteKind2", Target::Write, kOtherKind, false, Fault::Drop, Mangle::None, ResultBadKind},
};

const Owner kOwners[] = {
    {"Owner0", 0, 0}, {"Owner3", 3, 3}, {"Owner11", 11, 11}, {"Owner12", 12, 0}, {"OwnerMinus1", -1, 0},
};

class CycleFailureCodes : public DriverTest,
                          public ::testing::WithParamInterface<std::tuple<FailureCase, Owner, bool>> {};

// retryLimit 0: the first failure abandons the request. A write and a
// one-shot read queued while the frame is on its way are purged with it;
// the cyclic list keeps every entry.
TEST_P(CycleFailureCodes, AbandonsWithItsCodeAndPurgesThePendingRequests) {
    const FailureCase &c = std::get<0>(GetParam());
    const Owner &owner = std::get<1>(GetParam());
    const bool own = std::get<2>(GetParam());

    info.comMode = ComModeImageOnly;
    ASSERT_EQ(Write(AreaD, "100", Words({0x5555, 0x6666}), 2), 1);
    info.comMode = ComModeToPlc;
    plc.At(1).D[100] = 0x1234;
    plc.At(1).D[101] = 0xABCD;

    VarInfo e = c.target == Target::CyclicRead ? ReadEntry(AreaD, 100, 2)
                                               : WriteEntry(AreaD, 100, 1, Words({0x7777}));
    e.ownerId = owner.ownerId;
    e.requestKind = c.requestKind;
    if (!own) e.linkId = kLink + 1;
    VarInfo other = ReadEntry(AreaD, 200, 1);
    if (c.target == Target::CyclicRead)
        ASSERT_EQ(AddListReadVar(&e), 1);
    else
        ASSERT_EQ(AddListWriteVar(&e, 1), 1);
    AddListReadVar(&other);
    if (c.faulty) plc.Inject(c.fault);

    VarInfo lateWrite = WriteEntry(AreaD, 300, 1, Words({1}));
    VarInfo lateOnce = ReadEntry(AreaD, 400, 1);
    lateOnce.ownerId = 9;
    lateOnce.ownerItem = 2;
    const Exchange x = testplc::ExchangeOnce([&](const QByteArray &frame) {
        AddListWriteVar(&lateWrite, 1);
        AddListOnceReadVar(&lateOnce, 1);
        QByteArray reply = plc.Answer(frame);
        switch (c.mangle) {
        case Mangle::None:
            break;
        case Mangle::ExtraByte:
            reply.append('0');
            break;
        case Mangle::BadStart: { // with a checksum that matches the changed byte
            reply[0] = 0x01;
            const int sum = SimPlc::Checksum(reply.left(reply.size() - 3));
            reply.replace(reply.size() - 3, 2, QByteArray::number(sum, 16).toUpper().rightJustified(2, '0'));
            break;
        }
        case Mangle::BadEnd:
            reply[reply.size() - 1] = 0x0D;
            break;
        }
        return reply;
    });
    ASSERT_TRUE(x.sent);
    EXPECT_EQ(x.resultCode, c.code + owner.k + (own ? 0 : ResultForeignOffset));
    EXPECT_EQ(x.result.ownerId, owner.ownerId);
    EXPECT_EQ(x.result.requestKind, c.requestKind);
    EXPECT_EQ(x.result.areaType, AreaD);
    EXPECT_EQ(x.result.startIndex, 100);
    EXPECT_TRUE(x.result.payload.isEmpty());
    EXPECT_EQ(info.retryCount, 0);
    if (c.target == Target::CyclicRead) {
        EXPECT_EQ(Image(AreaD, "100", 2), Words({0x5555, 0x6666})) << "a failed reply was decoded";
    }

    // The one-shot request lost its entry: called back once, as abandoned.
    EXPECT_EQ(callbacks, (std::vector<CallbackCall>{{kCallbackArg, 9, 2, CallbackAbandoned}}));
    // The queue was cleared and the late write purged: the other cyclic
    // entry comes next. An abandoned cyclic entry went to the end of the
    // list, an abandoned write left its list.
    const std::vector<Exchange> next = Run(2);
    EXPECT_EQ(next[0].frame, Fatek("014601D0020064"));
    EXPECT_EQ(next[1].frame,
              c.target == Target::CyclicRead ? Fatek("014602D0010064") : Fatek("014601D0020064"));
    EXPECT_EQ(callbacks.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, CycleFailureCodes,
                         ::testing::Combine(::testing::ValuesIn(kFailures), ::testing::ValuesIn(kOwners),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<FailureCase, Owner, bool>> &p) {
                             return std::string(std::get<0>(p.param).name) + "_" + std::get<1>(p.param).name +
                                    (std::get<2>(p.param) ? "_Own" : "_Foreign");
                         });

class CycleFailures : public DriverTest {
protected:
    void TwoCyclicEntries() {
        VarInfo a = ReadEntry(AreaD, 100, 2);
        a.ownerId = 3;
        VarInfo b = ReadEntry(AreaD, 200, 1);
        ASSERT_EQ(AddListReadVar(&a), 1);
        ASSERT_EQ(AddListReadVar(&b), 2);
    }
};

TEST_F(CycleFailures, RetriesUpToTheLimitThenAbandons) {
    info.retryLimit = 2;
    info.comMode = ComModeImageOnly;
    ASSERT_EQ(Write(AreaD, "100", Words({0x5555, 0x6666}), 2), 1);
    plc.At(1).D[100] = 0x1234;
    TwoCyclicEntries();
    plc.Inject(Fault::Truncate, 3);

    Exchange x = Once();
    EXPECT_EQ(x.resultCode, ResultRetry);
    EXPECT_EQ(info.retryCount, 1);
    x = Once();
    EXPECT_EQ(x.resultCode, ResultRetry);
    EXPECT_EQ(info.retryCount, 2);
    x = Once();
    EXPECT_EQ(x.resultCode, ResultBadReply + 3);
    EXPECT_EQ(info.retryCount, 0);
    ASSERT_EQ(plc.Requests().size(), 3);
    for (const QByteArray &r : plc.Requests())
        EXPECT_EQ(r, Fatek("014602D0010064"));
    EXPECT_EQ(Image(AreaD, "100", 2), Words({0x5555, 0x6666}));
    EXPECT_EQ(Once().frame, Fatek("014601D0020064"));
}

TEST_F(CycleFailures, RetryThatSucceedsCompletesTheRequest) {
    info.retryLimit = 2;
    plc.At(1).D[100] = 0x1234;
    plc.At(1).D[101] = 0x0077;
    TwoCyclicEntries();
    plc.Inject(Fault::BadChecksum);
    EXPECT_EQ(Once().resultCode, ResultRetry);
    const Exchange x = Once();
    EXPECT_EQ(x.frame, Fatek("014602D0010064"));
    EXPECT_EQ(x.resultCode, ResultDone);
    EXPECT_EQ(info.retryCount, 0);
    EXPECT_EQ(Image(AreaD, "100", 2), Words({0x1234, 0x0077}));
}

// The retry limit bounds the consecutive failures of one request: a
// success in between starts the count again.
TEST_F(CycleFailures, SuccessResetsTheRetryCount) {
    info.retryLimit = 1;
    VarInfo a = ReadEntry(AreaD, 100, 2);
    ASSERT_EQ(AddListReadVar(&a), 1);
    plc.Inject(Fault::Truncate);
    EXPECT_EQ(Once().resultCode, ResultRetry);
    EXPECT_EQ(info.retryCount, 1);
    EXPECT_EQ(Once().resultCode, ResultDone);
    EXPECT_EQ(info.retryCount, 0);
    plc.Inject(Fault::Truncate, 2);
    EXPECT_EQ(Once().resultCode, ResultRetry);
    EXPECT_EQ(info.retryCount, 1);
    EXPECT_EQ(Once().resultCode, ResultBadReply);
}

TEST_F(CycleFailures, FailuresOfDifferentRequestsDoNotAddUp) {
    info.retryLimit = 1;
    TwoCyclicEntries();
    plc.Inject(Fault::Drop);
    EXPECT_EQ(Once().resultCode, ResultRetry); // D100, retried
    EXPECT_EQ(Once().resultCode, ResultDone);  // D100 again
    plc.Inject(Fault::Drop);
    const Exchange x = Once(); // D200
    EXPECT_EQ(x.frame, Fatek("014601D0020064"));
    EXPECT_EQ(x.resultCode, ResultRetry);
}

TEST_F(CycleFailures, ForeignRepliesAreAcceptedWithoutDecoding) {
    info.comMode = ComModeImageOnly;
    ASSERT_EQ(Write(AreaD, "100", Words({0x5555, 0x6666}), 2), 1);
    info.comMode = ComModeToPlc;
    plc.At(1).D[100] = 0x1234;
    VarInfo read = ReadEntry(AreaD, 100, 2);
    read.linkId = kLink + 1;
    VarInfo write = WriteEntry(AreaD, 300, 1, Words({0x0ACE}));
    write.linkId = kLink + 1;
    ASSERT_EQ(AddListReadVar(&read), 1);
    ASSERT_EQ(AddListWriteVar(&write, 1), 1);
    const std::vector<Exchange> xs = Run(2);
    EXPECT_EQ(xs[0].resultCode, ResultForeignDone);
    EXPECT_EQ(xs[1].resultCode, ResultForeignDone);
    EXPECT_EQ(xs[1].frame, Fatek("014602D0010064"));
    EXPECT_EQ(plc.At(1).D[300], 0x0ACE);
    EXPECT_EQ(Image(AreaD, "100", 2), Words({0x5555, 0x6666}));
}

TEST_F(CycleFailures, LowerCaseReplyDigitsAreAccepted) {
    plc.At(1).D[100] = 0xABCD;
    plc.At(1).D[101] = 0xEF01;
    plc.lowerCaseHex = true;
    VarInfo a = ReadEntry(AreaD, 100, 2);
    ASSERT_EQ(AddListReadVar(&a), 1);
    const Exchange x = Once();
    EXPECT_EQ(x.reply, Fatek("01460abcdef01"
                             "b3"));
    EXPECT_EQ(x.resultCode, ResultDone);
    EXPECT_EQ(Image(AreaD, "100", 2), Words({0xABCD, 0xEF01}));
}

TEST_F(CycleFailures, NullReplyIsAnEmptyReply) {
    plc.At(1).D[100] = 0x1234;
    info.comMode = ComModeImageOnly;
    ASSERT_EQ(Write(AreaD, "100", Words({0x5555, 0x6666}), 2), 1);
    VarInfo a = ReadEntry(AreaD, 100, 2);
    a.ownerId = 2;
    ASSERT_EQ(AddListReadVar(&a), 1);

    ASSERT_NE(ComCommunication(), nullptr);
    EXPECT_EQ(DataCom(nullptr, 17)->resultCode, ResultBadReply + 2); // 17 bytes claimed, none there
    ASSERT_NE(ComCommunication(), nullptr);
    EXPECT_EQ(DataCom(nullptr, 0)->resultCode, ResultNoReply + 2);
    EXPECT_EQ(Image(AreaD, "100", 2), Words({0x5555, 0x6666}));

    info.retryLimit = 1;
    ASSERT_NE(ComCommunication(), nullptr);
    EXPECT_EQ(DataCom(nullptr, 17)->resultCode, ResultRetry);
    EXPECT_EQ(Once().resultCode, ResultDone); // the retry goes through
    EXPECT_EQ(Image(AreaD, "100", 1), Words({0x1234}));
}

TEST_F(CycleFailures, ReplyLengthsSetByTheHost) {
    VarInfo a = ReadEntry(AreaD, 100, 2);
    ASSERT_EQ(AddListReadVar(&a), 1);
    plc.At(1).D[100] = 0x0102;

    // -1 takes any length but none.
    SendFrame *f = ComCommunication();
    ASSERT_NE(f, nullptr);
    f->replyLength = -1;
    QByteArray reply = plc.Answer(f->frameBytes);
    EXPECT_EQ(DataCom(&reply, reply.size())->resultCode, ResultDone);
    EXPECT_EQ(Image(AreaD, "100", 1), Words({0x0102}));
    f = ComCommunication();
    ASSERT_NE(f, nullptr);
    f->replyLength = -1;
    EXPECT_EQ(DataCom(nullptr, 0)->resultCode, ResultNoReply);

    // 0 expects nothing.
    f = ComCommunication();
    ASSERT_NE(f, nullptr);
    f->replyLength = 0;
    EXPECT_EQ(DataCom(nullptr, 0)->resultCode, ResultDone);
}

// While the last exchange has failed, host writes reach the image when
// they are queued and the Fatek write frames do not store them (the unit's
// acceptance does); while the link is healthy, building the frame stores.
TEST_F(CycleFailures, LinkStateDecidesWhoStoresAWrittenValue) {
    info.comMode = ComModeImageOnly;
    ASSERT_EQ(Write(AreaD, "300", Words({0x1111, 0x2222, 0x3333, 0x4444}), 4), 1);
    info.comMode = ComModeToPlc;
    VarInfo a = ReadEntry(AreaD, 100, 1);
    ASSERT_EQ(AddListReadVar(&a), 1);

    // Healthy: queuing leaves the image alone, building the frame stores.
    ASSERT_EQ(Write(AreaD, "300", Words({0xAAAA}), 1), 1);
    EXPECT_EQ(Image(AreaD, "300", 1), Words({0x1111}));
    SendFrame *f = ComCommunication();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(Image(AreaD, "300", 1), Words({0xAAAA}));
    QByteArray reply = plc.Answer(f->frameBytes);
    ASSERT_EQ(DataCom(&reply, reply.size())->resultCode, ResultDone);

    // Failed: the cyclic read is abandoned.
    plc.Inject(Fault::Drop);
    ASSERT_EQ(Once().resultCode, ResultNoReply);
    VarInfo direct = WriteEntry(AreaD, 302, 1, Words({0xCCCC}));
    ASSERT_EQ(AddListWriteVar(&direct, 1), 1);
    ASSERT_EQ(Write(AreaD, "301", Words({0xBBBB}), 1), 2);
    EXPECT_EQ(Image(AreaD, "301", 1), Words({0xBBBB}));
    // Built on the failed link, the frame stores nothing; the unit's
    // acceptance does.
    Exchange x = testplc::ExchangeOnce([&](const QByteArray &frame) {
        EXPECT_EQ(Image(AreaD, "302", 1), Words({0x3333}));
        return plc.Answer(frame);
    });
    EXPECT_EQ(x.frame, SimPlc::Frame(1, "47", "01D00302CCCC"));
    EXPECT_EQ(x.resultCode, ResultDone);
    EXPECT_EQ(Image(AreaD, "302", 1), Words({0xCCCC}));
    EXPECT_EQ(plc.At(1).D[302], 0xCCCC);

    // Healthy again after that success.
    x = Once();
    EXPECT_EQ(x.frame.mid(7, 6), QByteArray("D00301"));
    ASSERT_EQ(Write(AreaD, "303", Words({0xDDDD}), 1), 1);
    EXPECT_EQ(Image(AreaD, "303", 1), Words({0x4444}));
}

TEST_F(CycleFailures, LinkCountsAsFailedWhileRetrying) {
    info.comMode = ComModeImageOnly;
    ASSERT_EQ(Write(AreaD, "300", Words({0x1111}), 1), 1);
    info.comMode = ComModeToPlc;
    info.retryLimit = 3;
    VarInfo a = ReadEntry(AreaD, 100, 1);
    ASSERT_EQ(AddListReadVar(&a), 1);
    plc.Inject(Fault::Drop);
    ASSERT_EQ(Once().resultCode, ResultRetry);
    ASSERT_EQ(Write(AreaD, "300", Words({0xAAAA}), 1), 1);
    EXPECT_EQ(Image(AreaD, "300", 1), Words({0xAAAA}));
}

} // namespace
