// The diagnostics block: its layout as docs/FBGATE.md holds the table the
// code fills it from, and, in-process from a running gateway, each figure
// where the table puts it.
#include "host/gate/modbus/modbus_diagnostics.h"
#include "protocol/areas.h"
#include "tests/host/gate/gateway_fixture.h"

#include <QFile>
#include <gtest/gtest.h>

using namespace fbgate;

namespace {

TEST(Diagnostics, TheDocHoldsTheLayout) {
    QFile f(QString(FATEKFB_SOURCE_DIR) + "/docs/FBGATE.md");
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QString doc = QString::fromUtf8(f.readAll());
    const QString table = fbgate::DiagnosticsDocTable();
    const int section = doc.indexOf("## Diagnostics over Modbus");
    ASSERT_GE(section, 0);
    const int at = doc.indexOf(table.section('\n', 0, 0), section);
    ASSERT_GE(at, 0);
    const int end = doc.indexOf("\n\n", at);
    EXPECT_EQ(doc.mid(at, end - at + 1).toStdString(), table.toStdString());
}

TEST(Diagnostics, FieldsAreFoundByTheirText) {
    EXPECT_EQ(fbgate::DiagnosticsCounterAt("seconds since fbgate started"), fbgate::kDiagnosticsCounters);
    EXPECT_EQ(fbgate::DiagnosticsCounterAt("abandoned requests"), 60014);
    EXPECT_EQ(fbgate::DiagnosticsStationFieldAt("frames"), 6);
    EXPECT_EQ(fbgate::DiagnosticsCounterAt("nothing"), -1);
}

class DiagnosticsBlock : public gatetest::InProcessGateway {
protected:
    void SetUp() override { StartGateway({"D0:4", "M0:8"}); }
    // The 32-bit counter of the block's head that the table calls
    // `text` (low word first).
    static uint32_t Counter(const std::vector<uint16_t> &r, const char *text) {
        const int address = DiagnosticsCounterAt(text);
        EXPECT_GE(address, kDiagnosticsCounters) << text;
        const size_t at = static_cast<size_t>(address - kDiagnosticsFirst);
        return r[at] | (static_cast<uint32_t>(r[at + 1]) << 16);
    }
};

TEST_F(DiagnosticsBlock, HeadStationBlockAndCountersWhereTheLayoutPutsThem) {
    ASSERT_EQ(gateway->Write(Span{1, AreaD, 0, 1}, {5}), Outcome::Ok);
    const std::vector<uint16_t> r = DiagnosticRegisters(*gateway, ServerCounts{1234, 56});
    ASSERT_EQ(r.size(), static_cast<size_t>(kDiagnosticsEnd - kDiagnosticsFirst));
    EXPECT_EQ(r[0], kDiagnosticsLayout);
    EXPECT_EQ(r[1], 1) << "stations served";
    EXPECT_EQ(r[2], 1) << "link answering";
    const GateStats s = gateway->Stats();
    EXPECT_GE(Counter(r, "poll cycles"), 1u);
    EXPECT_LE(Counter(r, "poll cycles"), s.cycles + 1000);
    EXPECT_GE(Counter(r, "frames sent (retransmissions included)"), Counter(r, "good replies"))
        << "every good reply took a frame";
    EXPECT_EQ(Counter(r, "abandoned requests"), 0u);
    EXPECT_EQ(Counter(r, "refusals: replies with a PLC error character"), 0u);
    EXPECT_EQ(Counter(r, "Modbus requests"), 1234u);
    EXPECT_EQ(Counter(r, "Modbus exceptions"), 56u);
    EXPECT_EQ(Counter(r, "writes done"), 1u);
    EXPECT_EQ(Counter(r, "writes failed"), 0u);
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
