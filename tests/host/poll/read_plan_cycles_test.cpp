// Frames per poll cycle for tags on several stations: the host merges each
// station's neighbouring tags before the driver sees them (the driver plans
// every variable on its own once tags carry stations), in the process and
// through the fbpoll executable against fbsim.
#include "rig.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

using namespace fbpoll;
using namespace hosttest;

namespace {

// D0..D31 on each of the stations: 32 one-register tags a station.
QStringList Registers(const QList<int> &stations, int registers = 32) {
    QStringList texts;
    for (int r = 0; r < registers; ++r)
        for (int s : stations)
            texts << QString("D%1@%2").arg(r).arg(s);
    return texts;
}

int FramesOf(SimRig &rig) {
    return rig.Sent().size();
}

TEST(ReadPlanCycles, SixtyFourTagsOnTwoStationsTakeTwoFrames) {
    PollConfig poll;
    poll.tags = Tags(Registers({1, 2}));
    poll.cycles = 3;
    poll.intervalMs = 0;
    fbsim::Config sim;
    sim.stations = {1, 2};
    SimRig rig(poll, sim);
    for (int r = 0; r < 32; ++r) {
        ASSERT_TRUE(rig.link.Sim().Write(1, QString("D%1").arg(r), 100 + r));
        ASSERT_TRUE(rig.link.Sim().Write(2, QString("D%1").arg(r), 200 + r));
    }
    std::vector<Snapshot> seen;
    rig.poller.RunCycles([&](const Snapshot &s) { seen.push_back(s); });
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(rig.poller.PlannedEntries(), 2);
    EXPECT_EQ(FramesOf(rig), 6);
    // One "46" frame of 32 registers from D0 per station (checksums by hand).
    EXPECT_EQ(rig.Sent()[0], Fatek("014620D0000063"));
    EXPECT_EQ(rig.Sent()[1], Fatek("024620D0000064"));
    // Every tag gets its own register of its own station.
    const QVector<TagValues> &t = seen.back().tags;
    ASSERT_EQ(t.size(), 64);
    for (int i = 0; i < t.size(); ++i) {
        const int station = i % 2 + 1, r = i / 2;
        EXPECT_EQ(t[i].station, station);
        EXPECT_EQ(t[i].status, TagValues::Ok) << t[i].tag.text.toStdString();
        EXPECT_EQ(t[i].values, QVector<uint32_t>({static_cast<uint32_t>(station * 100 + r)}))
            << t[i].tag.text.toStdString();
    }
}

TEST(ReadPlanCycles, UnmergedTheSameTagsTakeAFrameEach) {
    PollConfig poll;
    poll.tags = Tags(Registers({1, 2}));
    poll.cycles = 1;
    poll.merge = false;
    fbsim::Config sim;
    sim.stations = {1, 2};
    SimRig rig(poll, sim);
    rig.poller.RunCycles([](const Snapshot &) {});
    EXPECT_EQ(rig.poller.PlannedEntries(), 64);
    EXPECT_EQ(FramesOf(rig), 64);
}

// Quality stays per tag: a silent station's block fails its own tags only,
// and a refused block (F past the PLC's last register) its own.
TEST(ReadPlanCycles, AFailedBlockFailsOnlyTheTagsItCovers) {
    PollConfig poll;
    poll.tags = Tags({"D0@1", "D1@1", "D0@3", "D1@3", "D3@1", "M5@1", "M9@3"});
    poll.cycles = 1;
    poll.retryLimit = 0;
    fbsim::Config sim;
    sim.stations = {1}; // station 3 never answers
    SimRig rig(poll, sim);
    ASSERT_TRUE(rig.link.Sim().Write(1, "D3", 33));
    ASSERT_TRUE(rig.link.Sim().Write(1, "M5", 1));
    std::vector<Snapshot> seen;
    rig.poller.RunCycles([&](const Snapshot &s) { seen.push_back(s); });
    ASSERT_EQ(seen.size(), 1u);
    // Station 1: M5:1 and D0:4 (the gap D2 read with it); station 3: M9:1 and D0:2.
    EXPECT_EQ(rig.poller.PlannedEntries(), 4);
    const QVector<TagValues> &t = seen[0].tags;
    for (int i : {0, 1, 4, 5})
        EXPECT_EQ(t[i].status, TagValues::Ok) << t[i].tag.text.toStdString();
    for (int i : {2, 3, 6}) {
        EXPECT_EQ(t[i].status, TagValues::Never) << t[i].tag.text.toStdString();
        EXPECT_FALSE(t[i].why.isEmpty());
    }
    EXPECT_EQ(t[4].values, QVector<uint32_t>({33}));
    EXPECT_EQ(t[5].values, QVector<uint32_t>({1}));
}

// fbpoll as users run it: 10,000 one-register tags on 32 fbsim stations.
// Merged they take as many frames as the same registers written as one
// tag per station and block (D0:313@1 ...: 320); one frame per tag before.
TEST(ReadPlanCycles, TenThousandTagsThroughFbpollAndFbsim) {
    QStringList stations;
    for (int s = 1; s <= 32; ++s)
        stations << QString::number(s);
    // Each station holds station * 1000 + register in D0..D312.
    QJsonObject memory;
    for (int s = 1; s <= 32; ++s) {
        QJsonArray d;
        for (int r = 0; r < 313; ++r)
            d.append(s * 1000 + r);
        memory[QString::number(s)] = QJsonObject{{"D0", d}};
    }
    QTemporaryDir dir;
    const QString file = WriteMemoryFile(dir, QJsonDocument(memory).toJson(QJsonDocument::Compact));
    FbsimProcess sim;
    QString error;
    ASSERT_TRUE(sim.Start({"--tcp", "0", "--station", stations.join(','), "--memory", file}, &error))
        << error.toStdString();
    QStringList tags;
    for (int i = 0; i < 10000; ++i)
        tags << QString("D%1@%2").arg(i / 32).arg(i % 32 + 1);
    QStringList blocks;
    for (int s = 1; s <= 32; ++s)
        blocks << QString("D0:%1@%2").arg(s <= 16 ? 313 : 312).arg(s);

    struct Run {
        double framesPerCycle = 0;
        double msPerCycle = 0;
        QJsonArray tags;
    };
    const auto poll = [&](const QStringList &what, const QStringList &extra, int cycles) {
        Run r;
        QElapsedTimer timer;
        timer.start();
        const ToolRun run = RunFbpoll(
            QStringList{"--tcp", sim.tcp, "--cycles", QString::number(cycles), "--interval", "0", "--json"} +
                extra + what,
            120000);
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        const QStringList lines = run.out.split('\n', Qt::SkipEmptyParts);
        for (const QString &line : lines) {
            const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
            if (o.contains("statistics")) {
                const QJsonObject st = o["statistics"].toObject();
                r.framesPerCycle = st["frames_per_cycle"].toDouble();
                r.msPerCycle = st["elapsed_ms"].toDouble() / st["cycles"].toDouble();
            } else if (o.contains("tags")) {
                r.tags = o["tags"].toArray();
            }
        }
        return r;
    };
    const Run merged = poll(tags, {}, 10);
    const Run asBlocks = poll(blocks, {}, 10);
    const Run unmerged = poll(tags, {"--no-merge"}, 2);
    EXPECT_EQ(asBlocks.framesPerCycle, 320);
    EXPECT_LE(merged.framesPerCycle, 1.1 * asBlocks.framesPerCycle);
    EXPECT_EQ(unmerged.framesPerCycle, 10000);
    // The cycle on loopback: 30 times faster when measured alone; loose here.
    EXPECT_GT(unmerged.msPerCycle, 5 * merged.msPerCycle)
        << "merged " << merged.msPerCycle << " ms, unmerged " << unmerged.msPerCycle << " ms a cycle";
    // Every tag shows its own station's register.
    ASSERT_EQ(merged.tags.size(), 10000);
    for (int i = 0; i < 10000; i += 97) {
        const QJsonObject t = merged.tags[i].toObject();
        const int station = i % 32 + 1, r = i / 32;
        EXPECT_EQ(t["status"].toString(), "ok");
        EXPECT_EQ(t["values"].toArray()[0].toInt(), station * 1000 + r) << t["tag"].toString().toStdString();
    }
    RecordProperty("merged_ms_per_cycle", QString::number(merged.msPerCycle).toStdString());
    RecordProperty("unmerged_ms_per_cycle", QString::number(unmerged.msPerCycle).toStdString());
}

} // namespace
