// The diagnostics block's layout: docs/FBGATE.md holds the table the code
// fills the block from.
#include "host/gate/modbus/modbus_diagnostics.h"

#include <QFile>
#include <gtest/gtest.h>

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

} // namespace
