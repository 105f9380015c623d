// Against a test PLC with the element ranges of an FBs main unit, which
// refuses with "A" any request naming an element past an area's end: every
// variable the host lists is read, every write written, and no frame is
// refused, right up to the last element of each area.
#include "support/driver_fixture.h"

#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using testplc::CallbackCall;
using testplc::DriverTest;
using testplc::Exchange;
using testplc::SimPlc;

using Var = std::tuple<int, const char *, int>; // area, address, count

// Runs the driver against a simulated unit with limited element ranges and compares three things:
// the frames sent, the result of each exchange, and the driver's image against the unit's memory.
// A case gives the driver settings, the variables to plan and the first frames expected. The
// fixture fills the memory, the plan yields a number of entries, and that many exchanges are run
// before the image is compared. Ranges are switched on before the first exchange, since without
// them a request past an area's end might pass unnoticed. The last test does the same for one-shot
// reads and writes.
struct RangeCase {
    const char *what;
    bool perVarStation;
    int m;
    std::vector<Var> vars;
    std::vector<QByteArray> frames; // the first frames of the cycle, by hand
};

// Lets GoogleTest print a failing case by its description instead of its raw bytes.
std::ostream &operator<<(std::ostream &os, const RangeCase &c) {
    return os << c.what;
}

// Builds a request to station 1. The body starts with the count in hexadecimal: "10T0240" asks for
// 16 points, not 10.
QByteArray Req(const char *command, const char *body) {
    return SimPlc::Frame(1, command, body);
}

// The parameter interface is a second base, so the fixture serves both TEST_P and TEST_F. A TEST_F
// has no parameter and must not call GetParam.
class UnitRanges : public DriverTest, public ::testing::WithParamInterface<RangeCase> {
protected:
    // Every element gets a value of its own.
    void Fill() {
        testplc::PlcMemory &m = plc.At(1);
        // The size of M bounds the loop for every area, so no other array may be shorter.
        for (size_t i = 0; i < m.M.size(); ++i) {
            m.X[i] = m.Y[i] = (i % 3) == 1;
            // The pattern alone would leave M2001 and S999 at 0 (2001 % 5 is 1, 999 % 5 is 4).
            // They are forced to 1 so that a last element which was never read shows up.
            m.M[i] = m.S[i] = (i % 5) == 2 || i == 2001 || i == 999;
            m.T[i] = m.C[i] = (i % 7) < 3;
            m.D[i] = m.R[i] = m.RT[i] = m.RC[i] = m.F[i] = static_cast<uint16_t>(0x1000 + i);
            // The high word is the counter's number and the low word is 7, so a swapped half or a
            // neighbour's value is noticed.
            m.DRC[i] = 0x10000u * static_cast<uint32_t>(i) + 7;
        }
    }
    // The host's reading of a variable from the image, and the PLC's own.
    QByteArray FromImage(const Var &v) { return Image(std::get<0>(v), std::get<1>(v), std::get<2>(v), 1); }
    // Returns the variable's bytes from the unit's memory, cut at the area's end, so the result
    // can be shorter than the count asks for. The caller must compare only that many bytes.
    QByteArray FromPlc(const Var &v) {
        const int area = std::get<0>(v);
        const int first = QByteArray(std::get<1>(v)).toInt();
        const int count = std::get<2>(v);
        testplc::PlcMemory &m = plc.At(1);
        // M and S have to be tested before the "area <= AreaC" branch, which would otherwise give
        // them 256. The 10000 for word registers lies above all elements in the table, so those
        // variables are compared over their full count.
        const int last = area == AreaM     ? 2002
                         : area == AreaS   ? 1000
                         : area <= AreaC   ? 256
                         : area == AreaDRC ? 256
                                           : 10000;
        QByteArray out;
        if (area == AreaDRC) {
            // The count is in 16-bit words, two to a counter, rounded up. DRC250 x20 is 10
            // counters, cut at 256 to DRC250-DRC255, which makes 24 bytes.
            for (int c = first; c < first + (count + 1) / 2 && c < last; ++c)
                for (int b = 0; b < 4; ++b)
                    out.append(static_cast<char>(m.DRC[static_cast<size_t>(c)] >> (8 * b)));
            return out;
        }
        for (int i = first; i < first + count && i < last; ++i) {
            if (area <= AreaC) {
                // Indexed by the area constant itself, so the order here must match the constants'
                // values; the register list below likewise counts from AreaR.
                const testplc::Elements *p[] = {&m.X, &m.Y, &m.M, &m.S, &m.T, &m.C};
                out.append(static_cast<char>((*p[area])[static_cast<size_t>(i)]));
            } else {
                // An element the unit lacks reads 0, as the image keeps it.
                const testplc::Elements *p[] = {&m.R, &m.D, &m.RT, &m.RC, &m.F};
                const uint32_t v = static_cast<uint32_t>((*p[area - AreaR])[static_cast<size_t>(i)]);
                // Low byte first, as in the image: 0x1064 gives 64 10.
                out.append(static_cast<char>(v & 0xFF));
                out.append(static_cast<char>(v >> 8));
            }
        }
        return out;
    }
};

TEST_P(UnitRanges, EveryVariableIsReadWithoutARefusal) {
    const RangeCase &c = GetParam();
    info.perVarStation = c.perVarStation ? 1 : 0;
    info.maxUnitsPerFrame = c.m;
    plc.fbsRanges = true;
    Fill();
    const int entries = Plan(c.vars);
    // With no entries the loop below would check nothing and the test would pass.
    ASSERT_GT(entries, 0);
    const std::vector<Exchange> xs = Run(entries);
    for (size_t i = 0; i < xs.size(); ++i) {
        ASSERT_TRUE(xs[i].sent);
        EXPECT_EQ(xs[i].resultCode, ResultDone)
            << xs[i].frame.constData() << " answered " << xs[i].reply.constData();
        // Only the leading frames are worked out by hand; cases with an empty list check results
        // and image alone.
        if (i < c.frames.size()) {
            EXPECT_EQ(xs[i].frame, c.frames[i]) << i;
        }
    }
    // Up to the area's last element the image holds what the unit holds.
    for (const Var &v : c.vars) {
        const QByteArray want = FromPlc(v);
        EXPECT_EQ(FromImage(v).left(want.size()), want) << std::get<1>(v) << " of area " << std::get<0>(v);
    }
}

// Word reads of points end exactly on the area's last element, even if their start is then no
// multiple of 16: WM1970 x2 covers M1970-M2001, WS0968 x2 ends at S999 and WY0240 at Y255.
// Registers are cut instead: D4094 x8 becomes 02 (D4094-D4095), R4160 x12 becomes 08 (up to R4167)
// and R8066 x10 becomes 06 (up to R8071). R4500 lies in the gap between the R regions and gets no
// frame. Tests are named by index because the descriptions hold characters that GoogleTest does
// not allow in names.
INSTANTIATE_TEST_SUITE_P(
    Table, UnitRanges,
    ::testing::Values(
        RangeCase{"M and S at their ends",
                  false,
                  32,
                  {Var{AreaM, "1990", 12}, Var{AreaS, "990", 10}},
                  {Req("46", "02WM1970"), Req("46", "02WS0968")}},
        RangeCase{"M2000 x2 is WM1986", false, 32, {Var{AreaM, "2000", 2}}, {Req("46", "01WM1986")}},
        RangeCase{"past the ends: cut",
                  false,
                  32,
                  {Var{AreaM, "1999", 40}, Var{AreaY, "250", 20}, Var{AreaT, "240", 40},
                   Var{AreaD, "4094", 8}, Var{AreaDRC, "250", 20}},
                  {Req("46", "01WY0240"), Req("46", "02WM1970"), Req("44", "10T0240"), Req("46", "02D04094"),
                   Req("46", "06DRC0250")}},
        // Before, D4090-D4091 shared the block D4090 x11 ("0BD04090") with
        // D4100, which the unit refuses every cycle.
        RangeCase{"a variable outside D hides none",
                  false,
                  32,
                  {Var{AreaD, "4090", 2}, Var{AreaD, "4100", 1}},
                  {Req("46", "02D04090")}},
        RangeCase{"R: two regions, no block over the gap",
                  false,
                  64,
                  {Var{AreaR, "4160", 12}, Var{AreaR, "4500", 2}, Var{AreaR, "5000", 2},
                   Var{AreaR, "8066", 10}, Var{AreaRT, "250", 9}, Var{AreaRC, "190", 20}},
                  {Req("46", "08R04160"), Req("46", "02R05000"), Req("46", "06R08066"), Req("46", "06RT0250"),
                   Req("46", "0ARC0190")}},
        RangeCase{"per station: R4160 x12, D4090 x10",
                  true,
                  32,
                  {Var{AreaR, "4160", 12}, Var{AreaD, "4090", 10}},
                  {Req("46", "08R04160"), Req("46", "06D04090")}},
        RangeCase{"whole areas, large frames",
                  false,
                  64,
                  {Var{AreaM, "0", 2002}, Var{AreaS, "0", 1000}, Var{AreaX, "0", 256}, Var{AreaC, "0", 256}},
                  {}},
        RangeCase{"per station: Y250 x6 and T250 x6",
                  true,
                  32,
                  {Var{AreaY, "250", 6}, Var{AreaT, "250", 6}},
                  {Req("46", "02WY0224"), Req("44", "20T0224")}},
        RangeCase{"per station: M1990 x12, S990 x10, DRC255 x4",
                  true,
                  32,
                  {Var{AreaM, "1990", 12}, Var{AreaS, "990", 10}, Var{AreaDRC, "255", 4}},
                  {Req("46", "03WM1954"), Req("46", "03WS0952"), Req("46", "01DRC0255")}},
        RangeCase{"per station: whole areas in one-group blocks",
                  true,
                  1,
                  {Var{AreaS, "980", 20}, Var{AreaC, "248", 8}},
                  {}}),
    [](const ::testing::TestParamInfo<RangeCase> &p) { return "case" + std::to_string(p.index); });

// One-shot reads and writes up to the last element: every frame accepted.
TEST_F(UnitRanges, OneShotReadsAndWritesReachTheLastElements) {
    plc.fbsRanges = true;
    Fill();
    VarInfo once = ReadEntry(AreaM, 0, 10);
    // Ten points from M1995 would run to M2004; the unit has seven of them.
    once.addressText = QStringLiteral("1995");
    once.ownerId = 3;
    once.ownerItem = 4;
    ASSERT_EQ(AddListOnceReadVar(&once, 0), 1);
    // Write returns the number of writes now pending. Four points are cut to two, each sent in a
    // frame of its own.
    EXPECT_EQ(Write(AreaM, "2000", QByteArray("\x01\x01\x01\x01", 4), 4), 2); // M2000, M2001
    // Eight words are four counters, cut to two that share one frame, so the count rises from 2 to
    // 3.
    EXPECT_EQ(Write(AreaDRC, "254", QByteArray(16, '\x02'), 8), 3);           // DRC254, DRC255
    EXPECT_EQ(Write(AreaS, "1000", QByteArray(1, '\x01'), 1), 0) << "S1000 is no element of the unit";
    const std::vector<Exchange> xs = Run(4);
    // The writes go out before the read, although the read was queued first. The read therefore
    // already sees M2000 as 1, where Fill had left 0.
    const std::vector<QByteArray> frames = {Req("42", "3M2000"), Req("42", "3M2001"),
                                            Req("47", "02DRC02540202020202020202"), Req("46", "02WM1970")};
    for (size_t i = 0; i < xs.size(); ++i) {
        EXPECT_EQ(xs[i].frame, frames[i]) << i;
        EXPECT_EQ(xs[i].resultCode, ResultDone) << i;
    }
    // Owner 3 and item 4 come back as set in the read entry, and the callback runs once.
    EXPECT_EQ(callbacks, (std::vector<CallbackCall>{{kCallbackArg, 3, 4, CallbackDone}}));
    EXPECT_EQ(plc.At(1).M[2000], 1);
    EXPECT_EQ(plc.At(1).M[2001], 1);
    EXPECT_EQ(plc.At(1).DRC[255], 0x02020202u);
    // M1997 is 1 from Fill (1997 % 5 is 2); the last two bytes are M2000 and M2001.
    EXPECT_EQ(Image(AreaM, "1995", 7), QByteArray("\x00\x00\x01\x00\x00\x01\x01", 7));
}

} // namespace
