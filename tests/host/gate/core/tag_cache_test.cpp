// The tag cache and what reads it, in-process: the gateway over the
// embedded PLC model with the build tree's driver, the board, the
// diagnostics registers, the metrics and the status report.
#include "host/gate/app/app.h"
#include "host/gate/app/config.h"
#include "host/gate/core/gateway.h"
#include "host/gate/core/tag_cache.h"
#include "host/gate/modbus/modbus_diagnostics.h"
#include "host/gate/web/board.h"
#include "host/gate/web/metrics.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QThread>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <set>

using namespace fbgate;

namespace {

fbhost::Tag TagOf(const char *text) {
    fbhost::Tag t;
    QString error;
    EXPECT_TRUE(fbhost::ParseTypedTag(text, &t, &error)) << text << ": " << error.toStdString();
    if (!t.station) t.station = 1;
    return t;
}

bool WaitUntil(const std::function<bool()> &done, int ms = 10000) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) return false;
        QThread::msleep(10);
    }
    return true;
}

TEST(TagCache, TagsOverOneRegisterAreTagsOfTheirOwn) {
    TagCache c;
    c.Add(TagOf("D0.0"), 1);
    c.Add(TagOf("D0.1"), 1);
    c.Add(TagOf("D0"), 1);
    c.Add(TagOf("D0@2"), 2);
    // A read of one tag changes that tag only.
    const QVector<TagState> read = c.Read(2, {3}, 1000);
    ASSERT_EQ(read.size(), 1);
    EXPECT_EQ(read[0].index, 2);
    EXPECT_EQ(c.At(0).quality, Quality::Never);
    EXPECT_EQ(c.At(2).values, QVector<uint32_t>{3});
    EXPECT_EQ(c.At(2).goodAtMs, 1000);
    EXPECT_TRUE(c.Read(2, {3}, 1100).isEmpty()); // the same values: no news, but a newer age
    EXPECT_EQ(c.At(2).goodAtMs, 1100);
    // An acknowledged write reaches every tag over its elements, on its station only.
    const QVector<TagState> written = c.Written(Span{1, AreaD, 0, 1}, {2}, 1200);
    std::set<int> indexes;
    for (const TagState &t : written)
        indexes.insert(t.index);
    EXPECT_EQ(indexes, (std::set<int>{0, 1, 2}));
    EXPECT_EQ(c.At(1).values, QVector<uint32_t>{2});
    EXPECT_EQ(c.At(3).values, QVector<uint32_t>{0});
    // A refusal is news; a failure makes good values stale and leaves the rest.
    EXPECT_EQ(c.Failed(0, true, 1300).size(), 1);
    EXPECT_EQ(c.At(0).quality, Quality::Refused);
    EXPECT_EQ(c.Failed(2, false, 1300).size(), 1);
    EXPECT_EQ(c.At(2).quality, Quality::Stale);
    EXPECT_TRUE(c.Failed(1, false, 1300).isEmpty());
    EXPECT_EQ(c.At(1).quality, Quality::Never);
}

TEST(TagCache, AStationDownSaysLinkDownReadOrNot) {
    TagCache c;
    c.Add(TagOf("D0"), 1);
    c.Add(TagOf("D1"), 1);
    c.Add(TagOf("D2@2"), 2);
    c.Read(0, {5}, 1000);
    EXPECT_EQ(c.StationDown(1, 2000).size(), 2);
    EXPECT_EQ(c.At(0).quality, Quality::LinkDown);
    EXPECT_EQ(c.At(1).quality, Quality::LinkDown); // never read, still link down
    EXPECT_EQ(c.At(2).quality, Quality::Never);
    EXPECT_STREQ(QualityText(c.At(1).quality), "link down");
    // Back up: the last good values are stale until the next read, the rest not read yet.
    c.StationUp(1, 3000);
    EXPECT_EQ(c.At(0).quality, Quality::Stale);
    EXPECT_EQ(c.At(0).values, QVector<uint32_t>{5});
    EXPECT_EQ(c.At(1).quality, Quality::Never);
}

TEST(TagCache, ANewTagListKeepsTheStateOfTagsThatRemain) {
    TagCache c;
    c.Add(TagOf("D0:2"), 1);
    c.Add(TagOf("D10"), 1);
    c.Read(0, {7, 8}, 1000);
    c.Read(1, {9}, 1000);
    QVector<TagState> fresh(2);
    fresh[0].tag = TagOf("D20:3");
    fresh[0].station = 1;
    fresh[1].tag = TagOf("D0:2");
    fresh[1].station = 1;
    const QVector<TagState> removed = c.Replace(fresh, {-1, 0});
    ASSERT_EQ(removed.size(), 1);
    EXPECT_EQ(removed[0].tag.text, "D10");
    ASSERT_EQ(c.Size(), 2);
    EXPECT_EQ(c.At(0).quality, Quality::Never);
    EXPECT_EQ(c.At(0).values, (QVector<uint32_t>{0, 0, 0}));
    EXPECT_EQ(c.At(1).index, 1);
    EXPECT_EQ(c.At(1).values, (QVector<uint32_t>{7, 8}));
    EXPECT_EQ(c.At(1).quality, Quality::Good);
    EXPECT_EQ(c.At(1).goodAtMs, 1000);
    // News goes by the new indexes.
    EXPECT_EQ(c.Read(0, {1, 2, 3}, 2000).value(0).tag.text, "D20:3");
}

// fbgate's parts in-process, wired as fbgate wires them, over the
// embedded PLC model answering station 1 only.
class InProcessGate : public ::testing::Test {
protected:
    void Start(const QStringList &args, bool withBoard = true, bool start = true) {
        GateMode mode;
        QString path, error;
        config = GateConfig();
        ASSERT_TRUE(ParseCommandLine(args, &config, &mode, &path, &error)) << error.toStdString();
        if (!api.Loaded()) {
            ASSERT_TRUE(api.Load(FATEKFB_LIBRARY_PATH, &error)) << error.toStdString();
        }
        link = fbhost::MakeLink(config.link, {1});
        ASSERT_TRUE(link->Open(&error)) << error.toStdString();
        gateway = std::make_unique<Gateway>(api, *link, config.gate);
        if (withBoard) {
            board = std::make_unique<Board>(*gateway, config.gate, nullptr);
            gateway->SetStepListener(
                [this](const fbhost::ExchangeStep &s, double ms) { board->OnStep(s, ms); });
            board->Start();
        }
        gateway->SetTagListener([this](const TagState &t) {
            {
                std::lock_guard<std::mutex> lock(heardLock);
                heard.append(t);
            }
            if (board) board->OnTag(t);
        });
        gateway->SetStationListener([this](int, bool, const QString &) {
            if (board) board->OnStation();
        });
        if (start) {
            ASSERT_TRUE(gateway->Start(&error)) << error.toStdString();
        }
    }
    void TearDown() override {
        if (gateway) gateway->Stop();
        if (board) board->Stop();
        if (link) link->Close();
        board.reset();
        gateway.reset();
        link.reset();
    }
    TagView View(const char *name) {
        TagView v;
        EXPECT_TRUE(board->Tag(name, &v)) << name;
        return v;
    }
    bool Heard(int index, Quality q) {
        std::lock_guard<std::mutex> lock(heardLock);
        for (const TagState &t : heard)
            if (t.index == index && t.quality == q) return true;
        return false;
    }

    GateConfig config;
    fbhost::DriverApi api;
    std::unique_ptr<fbhost::Transport> link;
    std::unique_ptr<Gateway> gateway;
    std::unique_ptr<Board> board;
    std::mutex heardLock;
    QVector<TagState> heard;
};

TEST_F(InProcessGate, ARefusedPollReachesTheListeners) {
    // F8186:10 runs past the PLC's F area: every poll of it is refused.
    Start({"--interval", "50", "D0:4", "F8186:10"}, false);
    EXPECT_TRUE(WaitUntil([&] { return Heard(0, Quality::Good); }));
    EXPECT_TRUE(WaitUntil([&] { return Heard(1, Quality::Refused); }))
        << "the refusal of F8186:10 never reached MQTT, Sparkplug or the board";
}

TEST_F(InProcessGate, TagsOverOneRegisterFollowItOnTheBoard) {
    Start({"--interval", "50", "D0.0", "D0.1", "D0"});
    ASSERT_TRUE(WaitUntil([&] { return View("D0").state.quality == Quality::Good; }));
    for (const uint32_t value : {3u, 2u, 1u}) {
        ASSERT_EQ(gateway->Write(Span{1, AreaD, 0, 1}, {value}), Outcome::Ok);
        for (const char *name : {"D0.0", "D0.1", "D0"})
            EXPECT_TRUE(WaitUntil([&] { return View(name).state.values == QVector<uint32_t>{value}; }, 3000))
                << name << " does not follow D0 = " << value;
        // The board's events are made from the same news.
        EXPECT_EQ(board->Tags().size(), 3);
    }
}

TEST_F(InProcessGate, AReadRightAfterAnAcknowledgedWriteShowsTheWrittenValues) {
    // Polled every 5 s: a poll cannot bring the new values in time.
    Start({"--interval", "5000", "D10:2", "D11"});
    ASSERT_TRUE(WaitUntil([&] { return View("D10:2").state.quality == Quality::Good; }));
    ASSERT_EQ(gateway->Write(Span{1, AreaD, 10, 2}, {7, 8}), Outcome::Ok);
    EXPECT_EQ(View("D10:2").state.values, (QVector<uint32_t>{7, 8}));
    EXPECT_EQ(View("D11").state.values, QVector<uint32_t>{8});
    EXPECT_EQ(gateway->Tags()[0].values, (QVector<uint32_t>{7, 8}));
    QVector<uint32_t> values;
    EXPECT_EQ(gateway->Read(Span{1, AreaD, 10, 2}, &values), Outcome::Ok);
    EXPECT_EQ(values, (QVector<uint32_t>{7, 8}));
}

TEST_F(InProcessGate, ATagOfAStationThatNeverAnsweredSaysLinkDown) {
    Start({"--interval", "50", "--timeout", "30", "--retries", "0", "D0", "D0@7"});
    // The exchange thread marks the station down in its health first and
    // then its tags in the cache: wait for both.
    ASSERT_TRUE(WaitUntil([&] {
        for (const StationHealth &h : gateway->Health())
            if (h.station == 7)
                return h.state == StationState::Down && View("D0@7").state.quality != Quality::Never;
        return false;
    }));
    const TagView v = View("D0@7");
    EXPECT_EQ(v.state.quality, Quality::LinkDown);
    EXPECT_EQ(Board::TagJson(v, 0)["quality"].toString(), "link down");
    EXPECT_EQ(View("D0").state.quality, Quality::Good);
}

// A faulted run (a station that never answers, a tag the PLC refuses):
// the diagnostics registers, the station blocks, /metrics, /api/stations
// and the status report give the same figures.
TEST_F(InProcessGate, EveryViewCountsTheSameFigures) {
    Start({"--interval", "20", "--timeout", "30", "--retries", "1", "D0:4", "F8186:10", "D0@7"});
    ASSERT_TRUE(WaitUntil([&] {
        uint64_t refusals = 0, abandonments = 0;
        for (const StationHealth &h : gateway->Health()) {
            refusals += h.refusals;
            abandonments += h.abandonments;
        }
        return refusals >= 5 && abandonments >= 3;
    }));
    gateway->Stop(); // the figures hold still from here
    const QVector<StationHealth> health = gateway->Health();
    ASSERT_EQ(health.size(), 2);
    StationHealth all;
    for (const StationHealth &h : health) {
        all.frames += h.frames;
        all.good += h.good;
        all.retries += h.retries;
        all.abandonments += h.abandonments;
        all.refusals += h.refusals;
    }
    EXPECT_GT(all.retries, 0u);

    const std::vector<uint16_t> r = DiagnosticRegisters(*gateway, ServerCounts());
    const auto reg32 = [&](int address) {
        const size_t i = static_cast<size_t>(address - kDiagnosticsFirst);
        return static_cast<uint64_t>(r[i]) | static_cast<uint64_t>(r[i + 1]) << 16;
    };
    EXPECT_EQ(reg32(DiagnosticsCounterAt("frames sent (retransmissions included)")), all.frames);
    EXPECT_EQ(reg32(DiagnosticsCounterAt("good replies")), all.good);
    EXPECT_EQ(reg32(DiagnosticsCounterAt("retransmissions")), all.retries);
    EXPECT_EQ(reg32(DiagnosticsCounterAt("abandoned requests")), all.abandonments);
    EXPECT_EQ(reg32(DiagnosticsCounterAt("refusals: replies with a PLC error character")), all.refusals);

    const QString metrics =
        QString::fromUtf8(MetricsText(*gateway, *board, nullptr, nullptr, nullptr, nullptr, nullptr));
    const QString report = StatusReport(*gateway, *link, nullptr, nullptr);
    // Three tags: D0:4 read well, F8186:10 refused, D0@7 link down.
    for (const char *line : {"fbgate_tags{quality=\"good\"} 1", "fbgate_tags{quality=\"refused\"} 1",
                             "fbgate_tags{quality=\"link_down\"} 1", "fbgate_tags{quality=\"never\"} 0"})
        EXPECT_TRUE(metrics.contains(line)) << line;
    // The link's summary line gives the stations' sums.
    const QString summary = QString("frames sent %1, good %2, retried %3, abandoned %4,")
                                .arg(all.frames)
                                .arg(all.good)
                                .arg(all.retries)
                                .arg(all.abandonments);
    EXPECT_TRUE(report.contains(summary)) << summary.toStdString() << "\n" << report.toStdString();
    const QVector<StationView> views = board->Stations();
    ASSERT_EQ(views.size(), 2);
    for (int k = 0; k < health.size(); ++k) {
        const StationHealth &h = health[k];
        SCOPED_TRACE(h.station);
        const int base = kDiagnosticsStationsAt + k * kDiagnosticsStationSize;
        EXPECT_EQ(r[static_cast<size_t>(base - kDiagnosticsFirst)], h.station);
        EXPECT_EQ(reg32(base + DiagnosticsStationFieldAt("frames")), h.frames);
        EXPECT_EQ(reg32(base + DiagnosticsStationFieldAt("good replies")), h.good);
        EXPECT_EQ(reg32(base + DiagnosticsStationFieldAt("retries")), h.retries);
        EXPECT_EQ(reg32(base + DiagnosticsStationFieldAt("abandonments")), h.abandonments);
        const QJsonObject api = Board::StationJson(views[k], board->TheClock().WallMs());
        EXPECT_EQ(api["frames"].toVariant().toLongLong(), static_cast<qint64>(h.frames));
        EXPECT_EQ(api["good"].toVariant().toLongLong(), static_cast<qint64>(h.good));
        EXPECT_EQ(api["retries"].toVariant().toLongLong(), static_cast<qint64>(h.retries));
        EXPECT_EQ(api["abandoned"].toVariant().toLongLong(), static_cast<qint64>(h.abandonments));
        EXPECT_EQ(api["refusals"].toVariant().toLongLong(), static_cast<qint64>(h.refusals));
        const QString label = QString("{station=\"%1\"} ").arg(h.station);
        for (const auto &m :
             std::vector<std::pair<const char *, uint64_t>>{{"fbgate_frames_total", h.frames},
                                                            {"fbgate_exchanges_total", h.good},
                                                            {"fbgate_retries_total", h.retries},
                                                            {"fbgate_abandonments_total", h.abandonments},
                                                            {"fbgate_refusals_total", h.refusals}})
            EXPECT_TRUE(metrics.contains(QString("\n%1%2%3\n").arg(m.first, label).arg(m.second)))
                << m.first << label.toStdString() << m.second;
        const QString line =
            QString("  station %1: %2, %3 frames, %4 good, %5 retried, %6 abandoned, %7 refused")
                .arg(h.station)
                .arg(StationStateText(h.state))
                .arg(h.frames)
                .arg(h.good)
                .arg(h.retries)
                .arg(h.abandonments)
                .arg(h.refusals);
        EXPECT_TRUE(report.contains(line)) << line.toStdString() << "\n" << report.toStdString();
    }
}

// The memory holds the whole window at any poll interval: every change
// while they fit, thinned to a step once they do not.
TEST_F(InProcessGate, TheMemoryHoldsTheWholeWindowAtAnyInterval) {
    const struct {
        int everyMs;
        bool thinned;
    } cases[] = {{100, true}, {10, true}, {1000, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.everyMs);
        TearDown();
        Start({"D0"}, true, false); // not polled: the changes come from here
        const int64_t now = QDateTime::currentMSecsSinceEpoch();
        const int64_t start = now - kRecentWindowMs + 1000;
        TagState t = gateway->TagAt(0);
        uint32_t value = 0;
        for (int64_t at = start; at <= now; at += c.everyMs) {
            t.values = {++value & 0xFFFF};
            t.quality = Quality::Good;
            t.goodAtMs = t.changedAtMs = at;
            board->OnTag(t);
        }
        const int64_t last = t.changedAtMs;
        int64_t step = -1;
        QVector<RecentPoint> points;
        ASSERT_TRUE(WaitUntil([&] {
            points = board->Recent("D0@1", 0, &step);
            return !points.isEmpty() &&
                   points.last().timeMs / std::max<int64_t>(1, step) == last / std::max<int64_t>(1, step);
        }));
        EXPECT_LE(points.first().timeMs, start + std::max<int64_t>(step, c.everyMs))
            << "the memory begins " << (points.first().timeMs - start) / 1000 << " s into the window";
        EXPECT_LE(points.size(), 5000);
        EXPECT_EQ(step > 0, c.thinned) << step;
        if (c.thinned) {
            // A step's least and most are those of the changes it holds.
            EXPECT_LT(points[1].min, points[1].max);
        }
    }
}

} // namespace

namespace {

// A new tag list while polling: tags that remain keep their values, a
// tag that moved to a slower group is read there, new tags are read, the
// board follows, and a tag of a station not served is refused whole.
TEST_F(InProcessGate, ANewTagListIsTakenUpWhilePolling) {
    Start({"--interval", "50", "D60:2", "D10", "D40"});
    QVector<int> seenFromOld;
    QVector<TagState> seenRemoved;
    QVector<PollGroup> groups(2);
    gateway->SetRetagListener([&](const QVector<int> &fromOld, const QVector<TagState> &removed) {
        seenFromOld = fromOld;
        seenRemoved = removed;
        board->OnRetag(groups, fromOld);
    });
    ASSERT_EQ(gateway->Write(Span{1, AreaD, 60, 2}, {7, 8}), Outcome::Ok);
    ASSERT_EQ(gateway->Write(Span{1, AreaD, 20, 1}, {5}), Outcome::Ok);
    ASSERT_EQ(gateway->Write(Span{1, AreaD, 40, 1}, {6}), Outcome::Ok);
    ASSERT_TRUE(WaitUntil([&] { return View("D60:2").state.quality == Quality::Good; }));
    const int64_t goodAt = gateway->TagAt(0).goodAtMs;

    groups[0].intervalMs = 50;
    groups[0].tags = {TagOf("D20"), TagOf("D60:2")};
    groups[1].intervalMs = 300;
    groups[1].tags = {TagOf("D40")};
    QString why;
    ASSERT_TRUE(gateway->Retag(groups, &why)) << why.toStdString();
    EXPECT_EQ(seenFromOld, (QVector<int>{-1, 0, 2}));
    ASSERT_EQ(seenRemoved.size(), 1);
    EXPECT_EQ(seenRemoved[0].tag.text, "D10");
    // Right after: D60:2 as it was, at its new place.
    const TagState kept = gateway->TagAt(1);
    EXPECT_EQ(kept.tag.text, "D60:2");
    EXPECT_EQ(kept.values, (QVector<uint32_t>{7, 8}));
    EXPECT_GE(kept.goodAtMs, goodAt);
    EXPECT_TRUE(WaitUntil([&] { return View("D20").state.values == QVector<uint32_t>{5}; }));
    EXPECT_TRUE(WaitUntil([&] { return View("D40").state.values == QVector<uint32_t>{6}; }));
    TagView gone;
    EXPECT_FALSE(board->Tag("D10", &gone));
    ASSERT_EQ(board->Tags().size(), 3);
    EXPECT_EQ(board->Tags()[0].name, "D20");
    // Writes and polling go on over the new list.
    ASSERT_EQ(gateway->Write(Span{1, AreaD, 20, 1}, {55}), Outcome::Ok);
    EXPECT_TRUE(WaitUntil([&] { return View("D20").state.values == QVector<uint32_t>{55}; }));

    QVector<PollGroup> elsewhere(1);
    elsewhere[0].tags = {TagOf("D0@9")};
    EXPECT_FALSE(gateway->Retag(elsewhere, &why));
    EXPECT_TRUE(why.contains("station 9")) << why.toStdString();
    EXPECT_EQ(gateway->Tags().size(), 3);
}

} // namespace
