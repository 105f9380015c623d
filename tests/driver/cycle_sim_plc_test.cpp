// The tests' PLC (fbsim's model behind SimPlc): its replies are checked
// against frames worked out by hand, so that a fault in it cannot hide a
// fault of the driver.
#include "support/frames.h"
#include "support/sim_plc.h"

#include <gtest/gtest.h>

namespace {

using testplc::SimPlc;
using Fault = testplc::SimPlc::Fault;
using testframes::Fatek;

// Each case puts values into a station's memory, hands the simulated PLC one request frame and
// compares the whole reply, so station, command, data and checksum are checked together. The
// digits given to Fatek end in the checksum, which is the start byte 0x02 plus the characters
// before it, modulo 256. Here station 01, command 46, count 02 and D00100 add up to 0x264, hence
// 64. Injected faults wait in a queue, and a request uses up one of them.
const QByteArray kReadD100x2 = Fatek("014602D0010064");

TEST(CycleSimPlc, AnswersRegisterReadFromItsMemory) {
    SimPlc plc;
    plc.At(1).D[100] = 0x1234;
    plc.At(1).D[101] = 0xABCD;
    EXPECT_EQ(plc.Answer(kReadD100x2), Fatek("014601234ABCDD1"));
    ASSERT_EQ(plc.Requests().size(), 1);
    EXPECT_EQ(plc.Requests().at(0), kReadD100x2);
}

TEST(CycleSimPlc, KeepsOneMemoryPerStation) {
    SimPlc plc;
    plc.At(2).D[100] = 0x1234;
    plc.At(2).D[101] = 0xABCD;
    // Station 02 in place of 01 raises both checksums by one: 64 becomes 65 and D1 becomes D2.
    EXPECT_EQ(plc.Answer(Fatek("024602D0010065")), Fatek("024601234ABCDD2"));
    EXPECT_EQ(plc.At(1).D[100], 0);
}

TEST(CycleSimPlc, WritesRegistersAndPoints) {
    SimPlc plc;
    EXPECT_EQ(plc.Answer(Fatek("014701D0010012342E")), Fatek("01470FE"));
    EXPECT_EQ(plc.At(1).D[100], 0x1234);
    // Command 42 with code 3 sets a single point and carries no count.
    EXPECT_EQ(plc.Answer(Fatek("01423M00100A")), Fatek("01420F9"));
    EXPECT_EQ(plc.At(1).M[10], 1);
}

TEST(CycleSimPlc, AnswersPointAndWordViewReads) {
    SimPlc plc;
    plc.At(1).X[1] = 1;
    plc.At(1).X[3] = 1;
    EXPECT_EQ(plc.Answer(Fatek("014404X000047")), Fatek("01440"
                                                        "0101"
                                                        "BD"));
    // The same points as one word, X0 in bit 0: X1 and X3 give 2 + 8 = 0x000A.
    EXPECT_EQ(plc.Answer(Fatek("014601WX00009D")), Fatek("01460"
                                                         "000A"
                                                         "CE"));
}

TEST(CycleSimPlc, RefusesBadRequests) {
    SimPlc plc;
    // Element beyond the memory: "A". A bad checksum: no reply (the frame
    // cannot be trusted), and nothing written.
    EXPECT_EQ(plc.Answer(Fatek("014601D1000063")), Fatek("0146A0E"));
    // The right checksum is 2E, so 2F is off by one.
    EXPECT_TRUE(plc.Answer(Fatek("014701D0010012342F")).isEmpty());
    EXPECT_EQ(plc.At(1).D[100], 0);
    // The log holds the refused request and the unanswered one alike.
    EXPECT_EQ(plc.Requests().size(), 2);
    // No envelope: no reply.
    EXPECT_TRUE(plc.Answer("014602D0010064").isEmpty());
}

struct FaultCase {
    Fault fault;
    QByteArray reply; // to kReadD100x2 with D100 = 0x1234, D101 = 0xABCD
};

class CycleSimPlcFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(CycleSimPlcFaults, AppliesToTheNextReplyOnly) {
    SimPlc plc;
    plc.At(1).D[100] = 0x1234;
    plc.At(1).D[101] = 0xABCD;
    plc.Inject(GetParam().fault);
    EXPECT_EQ(plc.PendingFaults(), 1);
    EXPECT_EQ(plc.Answer(kReadD100x2), GetParam().reply);
    EXPECT_EQ(plc.PendingFaults(), 0);
    EXPECT_EQ(plc.Answer(kReadD100x2), Fatek("014601234ABCDD1"));
}

// Truncate cuts the 17-byte frame (15 characters and two end marks) to 16. WrongStation,
// WrongCommand, ErrorCode and ErrorReply carry a checksum that fits their altered text, so only
// the named field is wrong: A in place of 0 adds 0x11, and D1 becomes E2.
INSTANTIATE_TEST_SUITE_P(Table, CycleSimPlcFaults,
                         ::testing::Values(FaultCase{Fault::Drop, QByteArray()},
                                           FaultCase{Fault::Truncate, Fatek("014601234ABCDD1").left(16)},
                                           FaultCase{Fault::BadChecksum, Fatek("014601234ABCDD2")},
                                           FaultCase{Fault::WrongStation, Fatek("024601234ABCDD2")},
                                           FaultCase{Fault::WrongCommand, Fatek("014701234ABCDD2")},
                                           FaultCase{Fault::ErrorCode, Fatek("0146A1234ABCDE2")},
                                           FaultCase{Fault::ErrorReply, Fatek("0146A0E")}));

TEST(CycleSimPlc, RefusedAndDroppedWritesAreNotCarriedOut) {
    SimPlc plc;
    // The faults are used in the order injected, one for each of the three writes below.
    plc.Inject(Fault::Drop);
    plc.Inject(Fault::ErrorReply);
    plc.Inject(Fault::BadChecksum);
    EXPECT_TRUE(plc.Answer(Fatek("014701D0010012342E")).isEmpty());
    EXPECT_EQ(plc.Answer(Fatek("014701D0010012342E")), Fatek("0147A0F"));
    EXPECT_EQ(plc.At(1).D[100], 0);
    // A reply damaged on its way back: the write was carried out.
    EXPECT_EQ(plc.Answer(Fatek("014701D0010012342E")), Fatek("01470FF"));
    EXPECT_EQ(plc.At(1).D[100], 0x1234);
    EXPECT_EQ(plc.Requests().size(), 3);
}

TEST(CycleSimPlc, CanAnswerInLowerCase) {
    SimPlc plc;
    plc.At(1).D[100] = 0x1234;
    plc.At(1).D[101] = 0xABCD;
    plc.lowerCaseHex = true;
    // The checksum covers the characters as sent: four lower-case letters add 4 x 0x20 = 0x80, so
    // D1 becomes 51.
    EXPECT_EQ(plc.Answer(kReadD100x2), Fatek("014601234abcd51"));
}

} // namespace
