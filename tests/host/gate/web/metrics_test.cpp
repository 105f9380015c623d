// The metrics text in-process, from a running gateway and its board: the
// Prometheus text format's shape (each family named once with its HELP and
// TYPE before its samples, every sample NAME{LABELS} VALUE) and the
// station's figures where they belong.
#include "host/gate/web/board.h"
#include "host/gate/web/metrics.h"
#include "tests/host/gate/gateway_fixture.h"

#include <QRegularExpression>
#include <set>

using namespace fbgate;

namespace {

class Metrics : public gatetest::InProcessGateway {
protected:
    // The listeners capture this and call through board, so the board is created before they are
    // set.
    void BeforeStart() override {
        board = std::make_unique<Board>(*gateway, settings, nullptr);
        gateway->SetStepListener([this](const fbhost::ExchangeStep &s, double ms) { board->OnStep(s, ms); });
        gateway->SetTagListener([this](const TagState &t) { board->OnTag(t); });
        gateway->SetStationListener([this](int, bool, const QString &) { board->OnStation(); });
        board->Start();
    }
    void SetUp() override { StartGateway({"D0:4"}); }
    // The gateway stops before the board because its listeners call into the board. The null
    // checks cover a set-up that failed before either existed.
    void TearDown() override {
        if (gateway) gateway->Stop();
        if (board) board->Stop();
        InProcessGateway::TearDown();
    }
    std::unique_ptr<Board> board;
};

TEST_F(Metrics, OneFamilyAHeadAndSamplesInTheTextFormat) {
    QByteArray text;
    // The lambda keeps its rendering in text, so the checks below read the one that showed station
    // 1 up.
    ASSERT_TRUE(Becomes([&] {
        text = MetricsText(*gateway, *board, nullptr, nullptr, nullptr, nullptr);
        return text.contains("fbgate_station_up{station=\"1\"} 1\n");
    })) << text.toStdString();
    // Group 1 is the name, group 2 the optional label block and group 4 the value.
    const QRegularExpression sample(
        R"(^([a-z_]+)(\{[a-z_]+="[^"]*"(,[a-z_]+="[^"]*")*\})? (-?[0-9.e+-]+|NaN|\+Inf)$)");
    std::set<QString> helped, typed;
    QString family;
    for (const QByteArray &raw : text.split('\n')) {
        const QString line = QString::fromUtf8(raw);
        // Splitting text that ends in a newline leaves an empty last piece.
        if (line.isEmpty()) continue;
        if (line.startsWith("# HELP ")) {
            // Fields count from 0: in "# HELP fbgate_link_up ..." they are "#", "HELP", then the
            // name.
            family = line.section(' ', 2, 2);
            EXPECT_TRUE(helped.insert(family).second) << "HELP twice: " << line.toStdString();
            continue;
        }
        if (line.startsWith("# TYPE ")) {
            // A TYPE must name the family of the latest HELP, which fixes their order.
            EXPECT_EQ(line.section(' ', 2, 2), family) << line.toStdString();
            EXPECT_TRUE(typed.insert(family).second) << line.toStdString();
            continue;
        }
        const QRegularExpressionMatch m = sample.match(line);
        // An assert, since without a match the captured name would be empty.
        ASSERT_TRUE(m.hasMatch()) << "not a sample: " << line.toStdString();
        const QString name = m.captured(1);
        // A histogram's samples carry its family's name and a suffix.
        EXPECT_TRUE(name == family || name == family + "_bucket" || name == family + "_sum" ||
                    name == family + "_count")
            << name.toStdString() << " under " << family.toStdString();
    }
    // A family with HELP but no TYPE passes the loop and is caught here.
    EXPECT_EQ(helped, typed);
    const auto value = [&](const QString &prefix) {
        // The added space makes the prefix match a whole name with its labels, so "fbgate_link_up"
        // cannot pick a longer name. The number starts one past the prefix.
        for (const QByteArray &raw : text.split('\n'))
            if (raw.startsWith(prefix.toUtf8() + ' ')) return raw.mid(prefix.size() + 1).toDouble();
        // A missing sample gives -1, which fails each check below, even the one expecting 0.
        return -1.0;
    };
    // Polling goes on while the text is made, so counts that grow get a lower bound.
    EXPECT_GE(value("fbgate_poll_cycles_total"), 1);
    EXPECT_EQ(value("fbgate_link_up"), 1);
    EXPECT_GE(value("fbgate_exchanges_total{station=\"1\"}"), 1);
    EXPECT_EQ(value("fbgate_abandonments_total{station=\"1\"}"), 0);
    EXPECT_EQ(value("fbgate_station_heard{station=\"1\"}"), 1);
}

} // namespace
