// What the driver's tests use of the model: faults queued for the next
// replies, every station present, replies in lower case, the request log
// and the flat profiles.
#include "../support/frames.h"
#include "fbsim.h"

#include <gtest/gtest.h>

using fbsim::Config;
using fbsim::Fault;
using fbsim::Simulator;
using testframes::Fatek;

namespace {

// Runs the Simulator without a transport: a test queues faults or sets a mode, passes a framed
// request to Handle, compares the reply bytes and often reads the memory back to see whether the
// request was carried out. A queued fault is used up by one request and goes before the configured
// rules. The framed texts end in a checksum, the low byte of the sum of STX and the characters
// before it: for "01470" that is 02+30+31+34+37+30 = FE in hexadecimal.
const QByteArray WriteD100 = Fatek("014701D0010012342E"); // D100 = 0x1234

// The station list is emptied because anyStation takes its place: each station number is answered
// without being listed.
Config Flat() {
    Config c;
    c.stations.clear();
    c.anyStation = true;
    c.profile = "flat";
    return c;
}

// carriedOut tells whether D100 holds the written value afterwards. A lost reply and a lost
// request look the same on the wire and differ only in this.
struct QueuedCase {
    const char *name;
    Fault fault;
    QByteArray reply; // to WriteD100
    bool carriedOut;
};

// googletest finds this overload by the argument's type and prints the case's name instead of its
// raw bytes.
void PrintTo(const QueuedCase &c, std::ostream *os) {
    *os << c.name;
}

class QueuedFaults : public ::testing::TestWithParam<QueuedCase> {};

TEST_P(QueuedFaults, StrikeTheNextReplyInTheirFixedForm) {
    const QueuedCase &c = GetParam();
    Simulator sim{Flat()};
    sim.QueueFault(c.fault, 1, 'A');
    EXPECT_EQ(sim.QueuedFaults(), 1);
    EXPECT_EQ(sim.Handle(WriteD100).bytes, c.reply);
    EXPECT_EQ(sim.QueuedFaults(), 0);
    // Starts at a value that neither outcome expects, so a Read that left it untouched would show.
    uint32_t d100 = 0xFFFF;
    ASSERT_TRUE(sim.Read(1, "D100", d100));
    EXPECT_EQ(d100, c.carriedOut ? 0x1234u : 0u);
    // The next reply is sound again.
    EXPECT_EQ(sim.Handle(WriteD100).bytes, Fatek("01470FE"));
}

// Only BadChecksum has a wrong sum, FF where FE is due. WrongStation and WrongCommand carry sums
// that fit their changed text, so a receiver has to compare the fields to notice. Truncated keeps
// 8 of the 9 bytes and so loses the closing ETX.
INSTANTIATE_TEST_SUITE_P(
    Table, QueuedFaults,
    ::testing::Values(QueuedCase{"ReplyLost", Fault::ReplyLost, QByteArray(), true},
                      QueuedCase{"RequestLost", Fault::RequestLost, QByteArray(), false},
                      QueuedCase{"BadChecksum", Fault::BadChecksum, Fatek("01470FF"), true},
                      QueuedCase{"Truncated", Fault::Truncated, Fatek("01470FE").left(8), true},
                      QueuedCase{"WrongStation", Fault::WrongStation, Fatek("02470FF"), true},
                      QueuedCase{"WrongCommand", Fault::WrongCommand, Fatek("01460FD"), true},
                      QueuedCase{"ErrorReply", Fault::ErrorReply, Fatek("0147A0F"), false},
                      QueuedCase{"ErrorInPlace", Fault::ErrorInPlace, Fatek("0147A0F"), false}),
    [](const ::testing::TestParamInfo<QueuedCase> &p) { return std::string(p.param.name); });

TEST(QueuedFaults, ErrorInPlaceKeepsTheDataOfARead) {
    Simulator sim{Flat()};
    ASSERT_TRUE(sim.Write(1, "D100", 0x1234));
    ASSERT_TRUE(sim.Write(1, "D101", 0xABCD));
    sim.QueueFault(Fault::ErrorInPlace, 1, '4');
    // "0146" + "4" + "1234ABCD": the byte sum is 4 more than with "0" (D1).
    EXPECT_EQ(sim.Handle(Fatek("014602D0010064")).bytes, Fatek("014641234ABCDD5"));
}

TEST(QueuedFaults, GoInTheOrderQueuedAndAreCounted) {
    Simulator sim{Flat()};
    // A count of 2 queues the fault for two requests, which makes three with the one below. The
    // four requests then get nothing, nothing, error 4 and a sound reply.
    sim.QueueFault(Fault::RequestLost, 2);
    sim.QueueFault(Fault::ErrorReply, 1, '4');
    EXPECT_EQ(sim.QueuedFaults(), 3);
    EXPECT_TRUE(sim.Handle(WriteD100).bytes.isEmpty());
    EXPECT_TRUE(sim.Handle(WriteD100).bytes.isEmpty());
    EXPECT_EQ(sim.Handle(WriteD100).bytes, Fatek("0147402"));
    EXPECT_EQ(sim.Handle(WriteD100).bytes, Fatek("01470FE"));
    EXPECT_EQ(sim.FaultCounts().at("requestLost"), 2u);
    EXPECT_EQ(sim.FaultCounts().at("errorCode"), 1u);
}

TEST(QueuedFaults, TakeThePlaceOfTheRules) {
    Config c = Flat();
    c.faults.drop.every = 1; // every reply dropped
    Simulator sim{c};
    sim.QueueFault(Fault::BadChecksum);
    // The queued fault replaces the drop rule for this one reply; the next request meets the rule
    // again and gets nothing.
    EXPECT_EQ(sim.Handle(WriteD100).bytes, Fatek("01470FF"));
    EXPECT_TRUE(sim.Handle(WriteD100).bytes.isEmpty());
}

TEST(AnyStation, AnswersEveryStationWithAMemoryOfItsOwn) {
    Simulator sim{Flat()};
    EXPECT_TRUE(sim.Stations().empty());
    ASSERT_TRUE(sim.Write(7, "D100", 0x1234));
    EXPECT_EQ(sim.Handle(Fatek("074601D0010069")).bytes, Fatek("074601234CD"));
    // Station 1 still reads 0000 after the write to station 7.
    EXPECT_EQ(sim.Handle(Fatek("014601D0010063")).bytes, Fatek("014600000BD"));
    // Station 0 is still a broadcast: carried out, never answered.
    EXPECT_TRUE(sim.Handle(Fatek("004701D0010012342D")).bytes.isEmpty());
    uint32_t v = 0;
    ASSERT_TRUE(sim.Read(1, "D100", v));
    EXPECT_EQ(v, 0x1234u);
}

TEST(LowerCase, RepliesCarryDataAndChecksumInLowerCase) {
    Simulator sim{Flat()};
    ASSERT_TRUE(sim.Write(1, "D100", 0x1234));
    ASSERT_TRUE(sim.Write(1, "D101", 0xABCD));
    sim.SetLowerCaseReplies(true);
    // Each of the four letters is 20 hexadecimal more in lower case, 80 in all: D1 + 80 = 151, of
    // which 51 is kept.
    EXPECT_EQ(sim.Handle(Fatek("014602D0010064")).bytes, Fatek("014601234abcd51"));
    sim.SetLowerCaseReplies(false);
    EXPECT_EQ(sim.Handle(Fatek("014602D0010064")).bytes, Fatek("014601234ABCDD1"));
}

TEST(RequestLog, KeepsEveryFrameWhenAsked) {
    Simulator sim{Flat()};
    sim.Handle(WriteD100);
    EXPECT_TRUE(sim.Requests().isEmpty());
    sim.KeepRequests(true);
    // It lacks STX and ETX, yet the log must hold it unchanged and in its place.
    const QByteArray noEnvelope("014602D0010064");
    sim.Handle(noEnvelope);
    sim.Handle(WriteD100);
    EXPECT_EQ(sim.Requests(), (QList<QByteArray>{noEnvelope, WriteD100}));
    sim.ClearRequests();
    EXPECT_TRUE(sim.Requests().isEmpty());
}

struct RangeCase {
    const char *profile;
    QByteArray request;
    QByteArray reply;
};

// Leaves out the first and last byte, STX and ETX, which would put control characters into the
// test output.
void PrintTo(const RangeCase &c, std::ostream *os) {
    *os << c.profile << " " << c.request.mid(1, c.request.size() - 2).constData();
}

class FlatProfiles : public ::testing::TestWithParam<RangeCase> {};

TEST_P(FlatProfiles, EndWhereTheySay) {
    Config c = Flat();
    c.profile = GetParam().profile;
    Simulator sim{c};
    EXPECT_EQ(sim.Handle(GetParam().request).bytes, GetParam().reply);
}

// D10000 is refused by both profiles. M2002 is read in "flat" but refused in "fbs-flat", where
// M2001 is the last to be answered.
INSTANTIATE_TEST_SUITE_P(Table, FlatProfiles,
                         ::testing::Values(RangeCase{"flat", Fatek("014601D1000063"), Fatek("0146A0E")},
                                           RangeCase{"fbs-flat", Fatek("014601D1000063"), Fatek("0146A0E")},
                                           RangeCase{"flat", Fatek("014401M20023D"), Fatek("0144002B")},
                                           RangeCase{"fbs-flat", Fatek("014401M20023D"), Fatek("0144A0C")},
                                           RangeCase{"fbs-flat", Fatek("014401M20013C"), Fatek("0144002B")}));

// Writing 0005 to RC250 must not show up in DRC250, as it would if both names shared one store.
TEST(FlatProfiles, KeepRcApartFromTheCounters) {
    Config c = Flat();
    Simulator sim{c};
    EXPECT_EQ(sim.Handle(Fatek("014701RC0250000550")).bytes, Fatek("01470FE"));
    uint32_t rc = 0, drc = 1;
    ASSERT_TRUE(sim.Read(1, "RC250", rc));
    ASSERT_TRUE(sim.Read(1, "DRC250", drc));
    EXPECT_EQ(rc, 5u);
    EXPECT_EQ(drc, 0u);
}

} // namespace
