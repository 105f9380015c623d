// The diagnostics block (input registers 60000 on) in-process, from a
// running gateway: where each figure lies, as the block's layout 1 puts it.
#include "host/gate/modbus/modbus_diagnostics.h"
#include "protocol/areas.h"
#include "tests/host/gate/gateway_fixture.h"

using namespace fbgate;

namespace {

class Diagnostics : public gatetest::InProcessGateway {
protected:
    void SetUp() override { StartGateway({"D0:4", "M0:8"}); }
    // The 32-bit counter k of the block's head (low word first).
    static uint32_t Counter(const std::vector<uint16_t> &r, int k) {
        const size_t at = static_cast<size_t>(kDiagnosticsCounters - kDiagnosticsFirst + 2 * k);
        return r[at] | (static_cast<uint32_t>(r[at + 1]) << 16);
    }
};

TEST_F(Diagnostics, HeadStationBlockAndCountersWhereTheLayoutPutsThem) {
    ASSERT_EQ(gateway->Write(Span{1, AreaD, 0, 1}, {5}), Outcome::Ok);
    const std::vector<uint16_t> r = DiagnosticRegisters(*gateway, ServerCounts{1234, 56});
    ASSERT_EQ(r.size(), static_cast<size_t>(kDiagnosticsEnd - kDiagnosticsFirst));
    EXPECT_EQ(r[0], kDiagnosticsLayout);
    EXPECT_EQ(r[1], 1) << "stations served";
    EXPECT_EQ(r[2], 1) << "link answering";
    const GateStats s = gateway->Stats();
    // Counters: 0 seconds, 1 poll cycles, 2 frames, 3 good replies, 4
    // retransmissions, 5 abandoned, 6 refusals, 7 Modbus requests, 8
    // Modbus exceptions, 9 writes done, 10 writes failed, 11 reads failed.
    EXPECT_GE(Counter(r, 1), 1u);
    EXPECT_LE(Counter(r, 1), s.cycles + 1000);
    EXPECT_GE(Counter(r, 2), Counter(r, 3)) << "every good reply took a frame";
    EXPECT_EQ(Counter(r, 5), 0u);
    EXPECT_EQ(Counter(r, 6), 0u);
    EXPECT_EQ(Counter(r, 7), 1234u);
    EXPECT_EQ(Counter(r, 8), 56u);
    EXPECT_EQ(Counter(r, 9), 1u);
    EXPECT_EQ(Counter(r, 10), 0u);
    // The first station's block: station, state, tags, tags read well.
    const size_t st = kDiagnosticsStationsAt - kDiagnosticsFirst;
    EXPECT_EQ(r[st], 1);
    EXPECT_EQ(r[st + 1], 1) << "answering";
    EXPECT_EQ(r[st + 2], 2) << "tags";
    EXPECT_EQ(r[st + 3], 2) << "tags read well";
    EXPECT_EQ(r[st + 4], 0) << "stale";
    EXPECT_EQ(r[st + 5], 0) << "refused";
    // The next station's block is empty: only one is served.
    EXPECT_EQ(r[st + kDiagnosticsStationSize], 0);
    EXPECT_TRUE(InDiagnostics(60000, 1));
    EXPECT_TRUE(InDiagnostics(kDiagnosticsEnd - 1, 1));
    EXPECT_FALSE(InDiagnostics(kDiagnosticsEnd - 1, 2));
    EXPECT_FALSE(InDiagnostics(59999, 2));
}

} // namespace
