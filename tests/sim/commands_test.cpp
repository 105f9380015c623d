// Every command against hand-written request and reply frames, their effect on
// memory, the limits and the error replies.
#include "../support/frames.h"
#include "fbsim.h"

#include <gtest/gtest.h>

using fbsim::Config;
using fbsim::Simulator;
using testframes::Fatek;
using testframes::WithSum;

namespace {

class Commands : public ::testing::Test {
protected:
    Simulator sim{Config{}};

    QByteArray Ask(const QByteArray &request) { return sim.Handle(request).bytes; }
    uint32_t Get(const char *element) {
        uint32_t v = 0xDEADBEEF;
        EXPECT_TRUE(sim.Read(1, element, v)) << element;
        return v;
    }
    void Put(const char *element, uint32_t value) { ASSERT_TRUE(sim.Write(1, element, value)) << element; }
};

TEST_F(Commands, GistStatusFollowsRunStop) {
    EXPECT_EQ(Ask(Fatek("0140C7")), Fatek("0140000000017"));
    EXPECT_EQ(Ask(Fatek("01411F9")), Fatek("01410F8"));
    EXPECT_TRUE(sim.Running(1));
    EXPECT_EQ(Ask(Fatek("0140C7")), Fatek("0140001000018"));
    EXPECT_EQ(Ask(Fatek("01410F8")), Fatek("01410F8"));
    EXPECT_FALSE(sim.Running(1));
    // Neither "1" nor "0": an illegal value; no data: a malformed request.
    EXPECT_EQ(Ask(Fatek("01412FA")), Fatek("01412FA"));
    EXPECT_EQ(Ask(Fatek("0141C8")), Fatek("01414FC"));
}

TEST_F(Commands, SingleDiscreteControl) {
    EXPECT_EQ(Ask(Fatek("01423M01230F")), Fatek("01420F9"));
    EXPECT_EQ(Get("M123"), 1u);
    EXPECT_EQ(Ask(Fatek("01424M012310")), Fatek("01420F9"));
    EXPECT_EQ(Get("M123"), 0u);

    bool disabled = false;
    EXPECT_EQ(Ask(Fatek("01421Y00071A")), Fatek("01420F9"));
    ASSERT_TRUE(sim.Disabled(1, "Y7", disabled));
    EXPECT_TRUE(disabled);
    EXPECT_EQ(Ask(Fatek("01422Y00071B")), Fatek("01420F9"));
    ASSERT_TRUE(sim.Disabled(1, "Y7", disabled));
    EXPECT_FALSE(disabled);
    EXPECT_EQ(Get("Y7"), 0u);
}

TEST_F(Commands, EnableStatusRead) {
    ASSERT_TRUE(sim.SetDisabled(1, "M11", true));
    ASSERT_TRUE(sim.SetDisabled(1, "M13", true));
    Put("M10", 1); // a set point is not a disabled one
    EXPECT_EQ(Ask(Fatek("014304M00103C")), Fatek("014300101BC"));
}

TEST_F(Commands, DiscreteReadOfTimerContacts) {
    Put("T33", 1);
    Put("T47", 1);
    Put("T63", 1);
    EXPECT_EQ(Ask(Fatek("014420T003246")), Fatek("0144001000000000000010000000000000001FE"));
}

TEST_F(Commands, DiscreteReadCountZeroMeans256) {
    Put("M5", 1);
    Put("M255", 1);
    const QByteArray reply = Ask(Fatek("014400M000038"));
    QByteArray points(256, '0');
    points[5] = '1';
    points[255] = '1';
    EXPECT_EQ(reply, WithSum("01440" + points));
    EXPECT_EQ(reply.size(), 9 + 256);
}

TEST_F(Commands, DiscreteWrite) {
    Put("Y11", 1);
    EXPECT_EQ(Ask(Fatek("014503Y0010101DB")), Fatek("01450FC"));
    EXPECT_EQ(Get("Y10"), 1u);
    EXPECT_EQ(Get("Y11"), 0u);
    EXPECT_EQ(Get("Y12"), 1u);
    EXPECT_EQ(Get("Y13"), 0u);
}

struct ReadCase {
    const char *name;
    std::vector<std::pair<const char *, uint32_t>> memory;
    QByteArray request;
    QByteArray reply;
};

class RegisterReads : public Commands, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(RegisterReads, ReplyCarriesTheValues) {
    for (const auto &m : GetParam().memory)
        Put(m.first, m.second);
    EXPECT_EQ(Ask(GetParam().request), GetParam().reply);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RegisterReads,
    ::testing::Values(
        ReadCase{
            "D", {{"D12", 0x1234}, {"D13", 0xABCD}}, Fatek("014603D0001267"), Fatek("014601234ABCD000091")},
        ReadCase{"R_upper_block", {{"R5000", 7}}, Fatek("014601R0500075"), Fatek("014600007C4")},
        ReadCase{"F", {{"F8191", 0xFFFF}}, Fatek("014601F0819177"), Fatek("01460FFFF15")},
        ReadCase{"RT_RC", {{"RT10", 7}, {"RT11", 8}}, Fatek("014602RT001096"), Fatek("01460000700088C")},
        ReadCase{"RC199", {{"RC199", 0x0102}}, Fatek("014601RC019996"), Fatek("014600102C0")},
        // A word view starting at X3 holds X3..X18, X3 in bit 0; the next one X19..X34.
        ReadCase{"WX_unaligned",
                 {{"X3", 1}, {"X18", 1}, {"X19", 1}},
                 Fatek("014602WX0003A1"),
                 Fatek("014608001000187")},
        ReadCase{"WT", {{"T16", 1}, {"T17", 1}}, Fatek("014601WT0016A0"), Fatek("014600003C0")},
        ReadCase{"DWY", {{"Y0", 1}, {"Y31", 1}}, Fatek("014601DWY0000E2"), Fatek("014608000000186")},
        // 32-bit register pairs: the lower register is the low word, sent high word first.
        ReadCase{"DD",
                 {{"D100", 0x5678}, {"D101", 0x1234}, {"D102", 1}},
                 Fatek("014602DD00100A8"),
                 Fatek("01460123456780000000122")},
        ReadCase{"DRC",
                 {{"DRC200", 123456}, {"DRC201", 70000}},
                 Fatek("014602DRC0200CA"),
                 Fatek("014600001E2400001117023")},
        ReadCase{"DRC255", {{"DRC255", 0xFFFFFFFF}}, Fatek("014601DRC0255D3"), Fatek("01460FFFFFFFF2D")}),
    [](const ::testing::TestParamInfo<ReadCase> &info) { return std::string(info.param.name); });

TEST_F(Commands, RegisterReadOf64WordsIsTheLimit) {
    Put("D63", 0xBEEF);
    const QByteArray reply = Ask(Fatek("014640D0000065"));
    EXPECT_EQ(reply, WithSum("01460" + QByteArray(63 * 4, '0') + "BEEF"));
    // 32 pairs are 64 words as well.
    EXPECT_EQ(Ask(Fatek("014620DD00000A7")).size(), 9 + 32 * 8);
}

TEST_F(Commands, RegisterWrites) {
    EXPECT_EQ(Ask(Fatek("014702F00012AAAA555541")), Fatek("01470FE"));
    EXPECT_EQ(Get("F12"), 0xAAAAu);
    EXPECT_EQ(Get("F13"), 0x5555u);

    EXPECT_EQ(Ask(Fatek("014701DRC02050001E2406B")), Fatek("01470FE"));
    EXPECT_EQ(Get("DRC205"), 123456u);

    EXPECT_EQ(Ask(Fatek("014701DD00100000100022B")), Fatek("01470FE"));
    EXPECT_EQ(Get("D100"), 0x0002u);
    EXPECT_EQ(Get("D101"), 0x0001u);

    Put("Y16", 1);
    EXPECT_EQ(Ask(Fatek("014701WY000800FF93")), Fatek("01470FE"));
    for (int y = 8; y < 24; ++y)
        EXPECT_EQ(Get(qPrintable(QStringLiteral("Y%1").arg(y))), y < 16 ? 1u : 0u) << y;

    EXPECT_EQ(Ask(Fatek("014702RT00000064012C36")), Fatek("01470FE"));
    EXPECT_EQ(Get("RT0"), 100u);
    EXPECT_EQ(Get("RT1"), 300u);
}

TEST_F(Commands, WriteWithABadAddressChangesNothing) {
    // D4095 exists, D4096 does not: the whole write is refused.
    EXPECT_EQ(Ask(Fatek("014702D040951111222202")), Fatek("0147A0F"));
    EXPECT_EQ(Get("D4095"), 0u);
}

TEST_F(Commands, MixedRead) {
    Put("D100", 0x1234);
    Put("M5", 1);
    Put("DRC200", 123456);
    EXPECT_EQ(Ask(Fatek("014803D00100M0005DRC020014")), Fatek("01480123410001E24096"));
}

TEST_F(Commands, MixedWrite) {
    EXPECT_EQ(Ask(Fatek("014902D001001234Y0007182")), Fatek("0149000"));
    EXPECT_EQ(Get("D100"), 0x1234u);
    EXPECT_EQ(Get("Y7"), 1u);
}

// The loop-back echoes the request's data verbatim: a client that starts
// its data with "0" finds it where other replies carry the error character.
struct LoopBackCase {
    bool errorChar; // Config::loopbackErrorChar
    const char *request;
    const char *reply;
};

class LoopBack : public ::testing::TestWithParam<LoopBackCase> {};

TEST_P(LoopBack, EchoesTheData) {
    Config c;
    c.loopbackErrorChar = GetParam().errorChar;
    Simulator sim{c};
    EXPECT_EQ(sim.Handle(Fatek(GetParam().request)).bytes, Fatek(GetParam().reply));
}

INSTANTIATE_TEST_SUITE_P(Frames, LoopBack,
                         ::testing::Values(
                             // The independent client's form: its own "0" first.
                             LoopBackCase{false, "014E0HELLO80", "014E0HELLO80"},
                             LoopBackCase{false, "014EHELLO50", "014EHELLO50"},
                             LoopBackCase{false, "014EDC", "014EDC"},
                             // The other form: an error character before the echo.
                             LoopBackCase{true, "014EHELLO50", "014E0HELLO80"},
                             LoopBackCase{true, "014EDC", "014E00C"}));

TEST(LoopBackLong, ChecksumOfALongEchoOfHighBytes) {
    // Thousands of 0xFF bytes echoed: the reply's byte sum runs far past
    // 16 bits on the way and must still come out modulo 256.
    Simulator sim{Config{}};
    const QByteArray body = QByteArray("014E") + QByteArray(5003, '\xFF');
    EXPECT_EQ(sim.Handle(testframes::WithSum(body)).bytes, testframes::WithSum(body));
}

TEST_F(Commands, DetailedStatusReportsTheProfile) {
    // Status bytes, then unit type, I/O points 512, OS version, ladder size,
    // DI 256, DO 256, AI, AO, M 2002, S 1000, L, R 8072, D 4096, T 256, C 256.
    EXPECT_EQ(Ask(Fatek("0153CB")),
              Fatek("015300000000001020001000000010001000000000007D203E800001F88100001000100C8"));
}

struct ErrorCase {
    const char *name;
    QByteArray request;
    QByteArray reply;
};

class Errors : public Commands, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(Errors, Reply) {
    EXPECT_EQ(Ask(GetParam().request), GetParam().reply);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Errors,
    ::testing::Values(
        // Illegal value "2": beyond the limits, or a count of zero.
        ErrorCase{"read_65_words", Fatek("014641D0000066"), Fatek("01462FF")},
        ErrorCase{"read_33_pairs", Fatek("014621DD00000A8"), Fatek("01462FF")},
        ErrorCase{"read_count_zero", Fatek("014600D0000061"), Fatek("01462FF")},
        ErrorCase{"write_count_zero", Fatek("014700D0000062"), Fatek("0147200")},
        ErrorCase{"mixed_read_65", Fatek("014841D0000068"), Fatek("0148201")},
        ErrorCase{"mixed_write_33", Fatek("014921D0000067"), Fatek("0149202")},
        ErrorCase{"control_action_5", Fatek("01425M00010C"), Fatek("01422FB")},
        // Illegal address "A".
        ErrorCase{"D4096", Fatek("014601D0409675"), Fatek("0146A0E")},
        ErrorCase{"run_past_D4095", Fatek("014602D0409575"), Fatek("0146A0E")},
        ErrorCase{"R_hole", Fatek("014601R0416883"), Fatek("0146A0E")},
        ErrorCase{"RC200_as_16_bits", Fatek("014601RC020085"), Fatek("0146A0E")},
        ErrorCase{"DRC256", Fatek("014601DRC0256D4"), Fatek("0146A0E")},
        ErrorCase{"X256", Fatek("014401X025651"), Fatek("0144A0C")},
        ErrorCase{"points_run_past_X255", Fatek("01440AX02505B"), Fatek("0144A0C")},
        ErrorCase{"M2002", Fatek("014401M20023D"), Fatek("0144A0C")},
        ErrorCase{"view_past_Y255", Fatek("014601WY0250A5"), Fatek("0146A0E")},
        ErrorCase{"control_S1000", Fatek("01423S100010"), Fatek("0142A0A")},
        // Malformed "4".
        ErrorCase{"unknown_command", Fatek("014FDD"), Fatek("014F411")},
        ErrorCase{"unknown_element", Fatek("014601Q000006F"), Fatek("0146401")},
        ErrorCase{"lower_case_count", Fatek("01460aD0000092"), Fatek("0146401")},
        ErrorCase{"short_register_number", Fatek("014601D001033"), Fatek("0146401")},
        ErrorCase{"register_read_on_points", Fatek("014601M000006B"), Fatek("0146401")},
        ErrorCase{"point_read_on_registers", Fatek("014401D0010061"), Fatek("01444FF")},
        ErrorCase{"write_value_missing_digits", Fatek("014701D0010012C7"), Fatek("0147402")},
        ErrorCase{"write_value_not_hex", Fatek("014701D00100123G41"), Fatek("0147402")},
        ErrorCase{"point_value_not_0_or_1", Fatek("014503Y0010102DC"), Fatek("0145400")},
        ErrorCase{"status_with_data", Fatek("01400027"), Fatek("01404FB")}),
    [](const ::testing::TestParamInfo<ErrorCase> &info) { return std::string(info.param.name); });

TEST_F(Commands, NoReplyToBrokenFrames) {
    const QByteArray cases[] = {
        Fatek("014602D0010065"), // checksum off by one
        Fatek("0140c7"),         // checksum in lower case
        QByteArray("\x02"
                   "0140C7"),     // no ETX
        QByteArray("0140C7\x03"), // no STX
        Fatek("0163"),            // too short for a command
        Fatek("0240C8"),          // station 2 is not simulated
        Fatek("0G40DD"),          // station not hex
    };
    for (const QByteArray &request : cases)
        EXPECT_TRUE(Ask(request).isEmpty()) << request.toHex().constData();
    EXPECT_EQ(sim.RequestCount(), 0u);
}

} // namespace
