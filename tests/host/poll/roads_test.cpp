// fbpoll end to end through the loaded driver against the simulator in the
// process: a cyclic read, a write read back, one-shot reads, stations of
// their own, and faults the simulator injects.
#include "host/poll/output.h"
#include "rig.h"

#include <gtest/gtest.h>

using namespace fbpoll;
using namespace hosttest;

namespace {

std::vector<Snapshot> Poll(SimRig &rig) {
    std::vector<Snapshot> seen;
    rig.poller.RunCycles([&](const Snapshot &s) { seen.push_back(s); });
    return seen;
}

TEST(Roads, CyclicReadOfTwoNeighboursIsOneFrame) {
    PollConfig poll;
    poll.tags = Tags({"D100:2", "D104:2"});
    poll.cycles = 2;
    SimRig rig(poll);
    fbsim::Simulator &plc = rig.link.Sim();
    ASSERT_TRUE(plc.Write(1, "D100", 0x1234));
    ASSERT_TRUE(plc.Write(1, "D101", 0xFFFE));
    ASSERT_TRUE(plc.Write(1, "D102", 9)); // in the gap, read but not shown
    ASSERT_TRUE(plc.Write(1, "D104", 5));
    ASSERT_TRUE(plc.Write(1, "D105", 6));

    const std::vector<Snapshot> seen = Poll(rig);
    EXPECT_EQ(rig.poller.PlannedEntries(), 1);
    ASSERT_EQ(seen.size(), 2u);
    // Six registers from D100 in one "46" frame, every cycle.
    const QList<QByteArray> sent = rig.Sent();
    ASSERT_EQ(sent.size(), 2);
    EXPECT_EQ(sent[0], Fatek("014606D0010068"));
    EXPECT_EQ(sent[1], sent[0]);
    // 9 + 6 x 4 characters came back.
    EXPECT_EQ(rig.frames[1].bytes.size(), 33);
    for (const Snapshot &s : seen) {
        ASSERT_EQ(s.tags.size(), 2);
        EXPECT_EQ(s.tags[0].values, QVector<uint32_t>({0x1234, 0xFFFE}));
        EXPECT_EQ(s.tags[1].values, QVector<uint32_t>({5, 6}));
        EXPECT_EQ(s.tags[0].status, TagValues::Ok);
    }
    EXPECT_EQ(seen[1].cycle, 2);
    EXPECT_EQ(rig.ex.Counters().resultCodes.at(ResultDone), 2u);
}

TEST(Roads, PointsRegistersAndCountersTogether) {
    PollConfig poll;
    poll.tags = Tags({"M14:4", "X0:8", "DRC200:2", "RT3:2", "R5", "Y7"});
    poll.cycles = 1;
    SimRig rig(poll);
    fbsim::Simulator &plc = rig.link.Sim();
    ASSERT_TRUE(plc.Write(1, "M15", 1));
    ASSERT_TRUE(plc.Write(1, "M16", 1));
    ASSERT_TRUE(plc.Write(1, "X2", 1));
    ASSERT_TRUE(plc.Write(1, "X7", 1));
    ASSERT_TRUE(plc.Write(1, "DRC200", 70000));
    ASSERT_TRUE(plc.Write(1, "DRC201", 0xFFFFFFFF));
    ASSERT_TRUE(plc.Write(1, "RT3", 100));
    ASSERT_TRUE(plc.Write(1, "RT4", 0x8001));
    ASSERT_TRUE(plc.Write(1, "R5", 4242));
    ASSERT_TRUE(plc.Write(1, "Y7", 1));

    const std::vector<Snapshot> seen = Poll(rig);
    ASSERT_EQ(seen.size(), 1u);
    const QVector<TagValues> &t = seen[0].tags;
    EXPECT_EQ(t[0].values, QVector<uint32_t>({0, 1, 1, 0})); // M15 and M16 lie in two words
    EXPECT_EQ(t[1].values, QVector<uint32_t>({0, 0, 1, 0, 0, 0, 0, 1}));
    EXPECT_EQ(t[2].values, QVector<uint32_t>({70000, 0xFFFFFFFF}));
    EXPECT_EQ(t[3].values, QVector<uint32_t>({100, 0x8001}));
    EXPECT_EQ(t[4].values, QVector<uint32_t>({4242}));
    EXPECT_EQ(t[5].values, QVector<uint32_t>({1}));
    for (const TagValues &v : t)
        EXPECT_EQ(v.status, TagValues::Ok) << v.tag.text.toStdString();
    // One request per area: X, Y, M, R, RT, DRC.
    EXPECT_EQ(rig.poller.PlannedEntries(), 6);
}

TEST(Roads, RegisterWriteGoesOutAndIsReadBack) {
    PollConfig poll;
    WriteSpec w;
    QString error;
    ASSERT_TRUE(ParseWrite("D100=0x1234,65534", &w.tag, &w.values, &error));
    poll.writes = {w};
    SimRig rig(poll);

    const QVector<WriteReport> r = rig.poller.RunWrites();
    ASSERT_EQ(r.size(), 1);
    EXPECT_TRUE(r[0].written);
    EXPECT_TRUE(r[0].readBack);
    EXPECT_EQ(r[0].values.values, QVector<uint32_t>({0x1234, 0xFFFE}));

    uint32_t d100 = 0, d101 = 0;
    ASSERT_TRUE(rig.link.Sim().Read(1, "D100", d100));
    ASSERT_TRUE(rig.link.Sim().Read(1, "D101", d101));
    EXPECT_EQ(d100, 0x1234u);
    EXPECT_EQ(d101, 0xFFFEu);

    // The "47" write first, then the one-shot read that reads it back.
    const QList<QByteArray> sent = rig.Sent();
    ASSERT_EQ(sent.size(), 2);
    EXPECT_EQ(sent[0], Fatek("014702D001001234FFFE46"));
    EXPECT_EQ(sent[1], Fatek("014602D0010064"));
    EXPECT_EQ(rig.poller.FailedRequests(), 0);
    EXPECT_EQ(rig.poller.LostReads(), 0);
}

TEST(Roads, PointWritesAreOneFrameEach) {
    PollConfig poll;
    for (const char *text : {"M5=1", "Y0=1,0"}) {
        WriteSpec w;
        QString error;
        ASSERT_TRUE(ParseWrite(text, &w.tag, &w.values, &error));
        poll.writes.append(w);
    }
    SimRig rig(poll);
    ASSERT_TRUE(rig.link.Sim().Write(1, "Y1", 1)); // to be reset

    const QVector<WriteReport> r = rig.poller.RunWrites();
    ASSERT_EQ(r.size(), 2);
    EXPECT_TRUE(r[0].written && r[0].readBack);
    EXPECT_TRUE(r[1].written && r[1].readBack);
    EXPECT_EQ(r[0].values.values, QVector<uint32_t>({1}));
    EXPECT_EQ(r[1].values.values, QVector<uint32_t>({1, 0}));
    uint32_t m5 = 0, y0 = 0, y1 = 1;
    ASSERT_TRUE(rig.link.Sim().Read(1, "M5", m5));
    ASSERT_TRUE(rig.link.Sim().Read(1, "Y0", y0));
    ASSERT_TRUE(rig.link.Sim().Read(1, "Y1", y1));
    EXPECT_EQ(m5, 1u);
    EXPECT_EQ(y0, 1u);
    EXPECT_EQ(y1, 0u);

    // Each write, then its read-back once every piece of it has ended.
    const QList<QByteArray> sent = rig.Sent();
    ASSERT_EQ(sent.size(), 5);
    EXPECT_EQ(sent[0], Fatek("01423M00050E"));
    EXPECT_EQ(sent[1], Fatek("014601WM000092"));
    EXPECT_EQ(sent[2], Fatek("01423Y000015"));
    EXPECT_EQ(sent[3], Fatek("01424Y000117"));
    EXPECT_EQ(sent[4], Fatek("014601WY00009E"));
}

TEST(Roads, AFailedWriteIsReportedWithThePlcsReason) {
    PollConfig poll;
    poll.retryLimit = 1;
    WriteSpec w;
    QString error;
    ASSERT_TRUE(ParseWrite("D5=7", &w.tag, &w.values, &error));
    poll.writes = {w};
    fbsim::Config sim;
    sim.faults.errorCode.probability = 1.0;
    sim.faults.errorChar = 'A';
    SimRig rig(poll, sim);

    const QVector<WriteReport> r = rig.poller.RunWrites();
    ASSERT_EQ(r.size(), 1);
    EXPECT_FALSE(r[0].written);
    EXPECT_FALSE(r[0].readBack);
    EXPECT_EQ(r[0].why, "refused by the PLC: illegal address (A)");
    // The error reply refuses the write: reported with 71 at once, never
    // retried. The read-back goes out after the write has ended, and is
    // refused in its turn.
    const ExchangeCounters &c = rig.ex.Counters();
    EXPECT_EQ(c.resultCodes.count(ResultRetry), 0u);
    EXPECT_EQ(c.resultCodes.at(ResultBadReply), 2u);
    EXPECT_EQ(c.results.at(std::make_tuple(ResultBadReply, Outcome::PlcRefused, 'A')), 2u);
    EXPECT_EQ(rig.poller.FailedRequests(), 2);
    EXPECT_EQ(rig.poller.LostReads(), 1);
    const QList<QByteArray> sent = rig.Sent();
    ASSERT_EQ(sent.size(), 2);
    EXPECT_EQ(sent[0], Fatek("014701D0000500072F"));
    EXPECT_EQ(sent[1], Fatek("014601D0000567"));
    EXPECT_FALSE(r[0].values.known[0]);
}

TEST(Roads, OneShotReadsReportThroughTheCallback) {
    PollConfig poll;
    poll.tags = Tags({"D0:3", "M3:3"});
    SimRig rig(poll);
    ASSERT_TRUE(rig.link.Sim().Write(1, "D0", 10));
    ASSERT_TRUE(rig.link.Sim().Write(1, "D2", 30));
    ASSERT_TRUE(rig.link.Sim().Write(1, "M4", 1));

    const Snapshot s = rig.poller.RunOnce();
    ASSERT_EQ(s.tags.size(), 2);
    // Ok only when the callback said so (status 1) for that tag.
    EXPECT_EQ(s.tags[0].status, TagValues::Ok);
    EXPECT_EQ(s.tags[1].status, TagValues::Ok);
    EXPECT_EQ(s.tags[0].values, QVector<uint32_t>({10, 0, 30}));
    EXPECT_EQ(s.tags[1].values, QVector<uint32_t>({0, 1, 0}));
    EXPECT_EQ(rig.poller.PlannedEntries(), 0) << "no cyclic list for one-shot reads";
    const QList<QByteArray> sent = rig.Sent();
    ASSERT_EQ(sent.size(), 2);
    EXPECT_EQ(sent[0], Fatek("014603D0000064"));
    EXPECT_EQ(rig.poller.LostReads(), 0);
}

TEST(Roads, AnAbandonedOneShotReadIsNotShownAsRead) {
    PollConfig poll;
    poll.tags = Tags({"D0:3"});
    poll.retryLimit = 0;
    fbsim::Config sim;
    sim.faults.drop.probability = 1.0;
    SimRig rig(poll, sim);
    ASSERT_TRUE(rig.link.Sim().Write(1, "D0", 10));
    const Snapshot s = rig.poller.RunOnce();
    ASSERT_EQ(s.tags.size(), 1);
    EXPECT_EQ(s.tags[0].status, TagValues::Never);
    EXPECT_EQ(rig.poller.LostReads(), 1);
    EXPECT_EQ(rig.ex.Counters().resultCodes.at(ResultNoReply), 1u);
}

TEST(Stations, EachTagReadsItsOwnStation) {
    PollConfig poll;
    poll.tags = Tags({"D0:2@1", "D0:2@2", "M0:8@2", "M0:8"});
    poll.cycles = 2;
    fbsim::Config sim;
    sim.stations = {1, 2};
    SimRig rig(poll, sim);
    fbsim::Simulator &plc = rig.link.Sim();
    ASSERT_TRUE(plc.Write(1, "D0", 11));
    ASSERT_TRUE(plc.Write(1, "D1", 12));
    ASSERT_TRUE(plc.Write(2, "D0", 21));
    ASSERT_TRUE(plc.Write(2, "D1", 22));
    ASSERT_TRUE(plc.Write(2, "M3", 1));
    ASSERT_TRUE(plc.Write(1, "M6", 1));

    const std::vector<Snapshot> seen = Poll(rig);
    EXPECT_TRUE(rig.poller.PerVarStation());
    ASSERT_EQ(seen.size(), 2u);
    const QVector<TagValues> &t = seen[1].tags;
    EXPECT_EQ(t[0].station, 1);
    EXPECT_EQ(t[1].station, 2);
    EXPECT_EQ(t[3].station, 1); // no @: the default station
    EXPECT_EQ(t[0].values, QVector<uint32_t>({11, 12}));
    EXPECT_EQ(t[1].values, QVector<uint32_t>({21, 22}));
    EXPECT_EQ(t[2].values, QVector<uint32_t>({0, 0, 0, 1, 0, 0, 0, 0}));
    EXPECT_EQ(t[3].values, QVector<uint32_t>({0, 0, 0, 0, 0, 0, 1, 0}));
    // Requests went to both stations.
    bool one = false, two = false;
    for (const QByteArray &f : rig.Sent()) {
        one = one || f.mid(1, 2) == "01";
        two = two || f.mid(1, 2) == "02";
    }
    EXPECT_TRUE(one && two);
}

TEST(Stations, OneSilentStationDoesNotStopTheOthers) {
    PollConfig poll;
    poll.tags = Tags({"D0@1", "D0@3", "R7@1"});
    poll.cycles = 3;
    poll.retryLimit = 1;
    poll.intervalMs = 0;
    fbsim::Config sim;
    sim.stations = {1}; // station 3 is not on the line
    SimRig rig(poll, sim);
    ASSERT_TRUE(rig.link.Sim().Write(1, "D0", 5));
    ASSERT_TRUE(rig.link.Sim().Write(1, "R7", 6));

    const std::vector<Snapshot> seen = Poll(rig);
    ASSERT_EQ(seen.size(), 3u);
    for (const Snapshot &s : seen) {
        EXPECT_EQ(s.tags[0].status, TagValues::Ok);
        EXPECT_EQ(s.tags[0].values[0], 5u);
        EXPECT_EQ(s.tags[1].status, TagValues::Never);
        EXPECT_EQ(s.tags[2].status, TagValues::Ok);
        EXPECT_EQ(s.tags[2].values[0], 6u);
    }
    // Station 3's request: two tries each cycle, then given up.
    const ExchangeCounters &c = rig.ex.Counters();
    EXPECT_EQ(c.resultCodes.at(ResultNoReply), 3u);
    EXPECT_EQ(c.resultCodes.at(ResultRetry), 3u);
    EXPECT_EQ(c.good, 6u);
    EXPECT_EQ(rig.poller.FailedRequests(), 3);
}

// One fault on the first three requests: with two retries the first
// request is given up with the code that names the fault's effect, the
// tag stays unread, and the next cycle reads it.
struct FaultCase {
    const char *name;
    void (*arm)(fbsim::FaultConfig &);
    int code;
    uint64_t noReply;
    uint64_t incomplete;
};

class Faults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Faults, RetriedAbandonedThenRecovered) {
    const FaultCase &c = GetParam();
    PollConfig poll;
    poll.tags = Tags({"D0:4"});
    poll.cycles = 2;
    poll.retryLimit = 2;
    poll.intervalMs = 0;
    fbsim::Config sim;
    c.arm(sim.faults);
    SimRig rig(poll, sim, ExchangeSettings(), 1.0);
    ASSERT_TRUE(rig.link.Sim().Write(1, "D0", 1000));
    ASSERT_TRUE(rig.link.Sim().Write(1, "D3", 1003));

    const std::vector<Snapshot> seen = Poll(rig);
    ASSERT_EQ(seen.size(), 2u) << c.name;
    EXPECT_EQ(seen[0].tags[0].status, TagValues::Never) << c.name;
    EXPECT_EQ(seen[1].tags[0].status, TagValues::Ok) << c.name;
    EXPECT_EQ(seen[1].tags[0].values, QVector<uint32_t>({1000, 0, 0, 1003})) << c.name;

    const ExchangeCounters &k = rig.ex.Counters();
    EXPECT_EQ(k.framesSent, 4u) << c.name;
    EXPECT_EQ(k.resultCodes.at(ResultRetry), 2u) << c.name;
    EXPECT_EQ(k.resultCodes.at(c.code), 1u) << c.name;
    EXPECT_EQ(k.resultCodes.at(ResultDone), 1u) << c.name;
    EXPECT_EQ(k.retried, 2u);
    EXPECT_EQ(k.abandoned, 1u);
    EXPECT_EQ(k.noReply, c.noReply) << c.name;
    EXPECT_EQ(k.incomplete, c.incomplete) << c.name;
    EXPECT_DOUBLE_EQ(fbpoll::LossPercent(k), 75.0);
    EXPECT_EQ(rig.link.Sim().FaultCounts().size() > 0, true);
}

// A refusal (an error reply) is an answer: the request ends at once with
// 71, no retry, and the next cycle reads the tag.
TEST(Refusal, EndsTheRequestAndTheNextCycleReadsIt) {
    PollConfig poll;
    poll.tags = Tags({"D0:4"});
    poll.cycles = 2;
    poll.retryLimit = 2;
    poll.intervalMs = 0;
    fbsim::Config sim;
    sim.faults.errorCode.after = 0;
    sim.faults.errorCode.count = 1;
    sim.faults.errorChar = '4';
    SimRig rig(poll, sim, ExchangeSettings(), 1.0);
    ASSERT_TRUE(rig.link.Sim().Write(1, "D0", 1000));
    ASSERT_TRUE(rig.link.Sim().Write(1, "D3", 1003));

    const std::vector<Snapshot> seen = Poll(rig);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].tags[0].status, TagValues::Never);
    EXPECT_EQ(seen[1].tags[0].status, TagValues::Ok);
    EXPECT_EQ(seen[1].tags[0].values, QVector<uint32_t>({1000, 0, 0, 1003}));
    const ExchangeCounters &k = rig.ex.Counters();
    EXPECT_EQ(k.framesSent, 2u);
    EXPECT_EQ(k.resultCodes.count(ResultRetry), 0u);
    EXPECT_EQ(k.resultCodes.at(ResultBadReply), 1u);
    EXPECT_EQ(k.resultCodes.at(ResultDone), 1u);
    EXPECT_EQ(k.retried, 0u);
}

void FirstThree(fbsim::FaultRule &r) {
    r.after = 0;
    r.count = 3;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, Faults,
    ::testing::Values(
        FaultCase{"drop", [](fbsim::FaultConfig &f) { FirstThree(f.drop); }, ResultNoReply, 3, 0},
        FaultCase{"corrupt", [](fbsim::FaultConfig &f) { FirstThree(f.corrupt); }, ResultBadReply, 0, 0},
        FaultCase{"truncate", [](fbsim::FaultConfig &f) { FirstThree(f.truncate); }, ResultBadReply, 0, 3},
        FaultCase{"wrong station", [](fbsim::FaultConfig &f) { FirstThree(f.wrongStation); }, ResultBadReply,
                  0, 0},
        FaultCase{"late",
                  [](fbsim::FaultConfig &f) {
                      // Past the timeout, but heard while the
                      // loop waits for the line to go quiet.
                      FirstThree(f.delay);
                      f.delayMs = 500;
                  },
                  ResultNoReply, 3, 0}),
    [](const ::testing::TestParamInfo<FaultCase> &i) {
        std::string n = i.param.name;
        for (char &ch : n)
            if (ch == ' ') ch = '_';
        return n;
    });

// Every kind of fault at once, many cycles: a tag shown as read always
// shows what the PLC holds, and once the faults stop every request goes
// through at the first try.
TEST(Faults, AStormNeverShowsAWrongValueAndPollingRecovers) {
    PollConfig poll;
    poll.tags = Tags({"D0:8", "M0:16", "DRC200:2", "R100:3", "Y0:4", "T0:20"});
    poll.cycles = 300;
    poll.intervalMs = 0;
    fbsim::Config sim;
    sim.seed = 7;
    fbsim::FaultConfig storm;
    for (fbsim::FaultRule *r :
         {&storm.drop, &storm.corrupt, &storm.truncate, &storm.errorCode, &storm.wrongStation, &storm.delay,
          &storm.byteByByte, &storm.garbageBefore, &storm.garbageAfter})
        r->probability = 0.04;
    storm.delayMs = 300;
    storm.jitterMs = 200;
    sim.faults = storm;
    SimRig rig(poll, sim, ExchangeSettings(), 0.1);
    fbsim::Simulator &plc = rig.link.Sim();
    const QVector<uint32_t> d = {1, 0xFFFF, 3, 0x8000, 5, 6, 7, 0x1234};
    for (int i = 0; i < d.size(); ++i)
        ASSERT_TRUE(plc.Write(1, QString("D%1").arg(i), d[i]));
    ASSERT_TRUE(plc.Write(1, "M1", 1));
    ASSERT_TRUE(plc.Write(1, "M15", 1));
    ASSERT_TRUE(plc.Write(1, "DRC200", 123456789));
    ASSERT_TRUE(plc.Write(1, "DRC201", 7));
    ASSERT_TRUE(plc.Write(1, "R101", 77));
    ASSERT_TRUE(plc.Write(1, "Y2", 1));
    ASSERT_TRUE(plc.Write(1, "T19", 1));
    QVector<uint32_t> m(16, 0), t(20, 0);
    m[1] = m[15] = 1;
    t[19] = 1;
    const QVector<QVector<uint32_t>> expected = {d, m, {123456789, 7}, {0, 77, 0}, {0, 0, 1, 0}, t};

    int shownRead = 0;
    std::vector<Snapshot> seen;
    rig.poller.RunCycles([&](const Snapshot &s) {
        for (int i = 0; i < s.tags.size(); ++i) {
            if (s.tags[i].status == TagValues::Never) continue;
            ++shownRead;
            // Stale values are old ones, and the memory never changes here.
            EXPECT_EQ(s.tags[i].values, expected[i])
                << "cycle " << s.cycle << " " << s.tags[i].tag.text.toStdString();
        }
        seen.push_back(s);
    });
    ASSERT_EQ(seen.size(), 300u);
    EXPECT_GT(shownRead, 1500);

    ExchangeCounters c = rig.ex.Counters();
    EXPECT_GT(c.retried, 50u);
    EXPECT_GT(c.abandoned, 0u);
    EXPECT_GT(c.noReply, 0u);
    EXPECT_GT(c.incomplete, 0u);
    EXPECT_GT(c.noiseBytes + c.discardedBytes, 0u);
    uint64_t judged = 0;
    for (const auto &kv : c.resultCodes)
        judged += kv.second;
    EXPECT_EQ(judged, c.framesSent);
    EXPECT_EQ(c.good + c.retried + c.abandoned, c.framesSent);
    EXPECT_EQ(c.latencyMs.size(), c.good);

    // The storm is over.
    plc.SetFaults(fbsim::FaultConfig());
    rig.ex.ResetCounters();
    std::vector<Snapshot> after;
    rig.poller.RunCycles([&](const Snapshot &s) { after.push_back(s); });
    ASSERT_EQ(after.size(), 300u);
    for (const Snapshot &s : {after.front(), after.back()}) {
        for (int i = 0; i < s.tags.size(); ++i) {
            EXPECT_EQ(s.tags[i].status, TagValues::Ok);
            EXPECT_EQ(s.tags[i].values, expected[i]);
        }
    }
    c = rig.ex.Counters();
    EXPECT_EQ(c.retried, 0u);
    EXPECT_EQ(c.abandoned, 0u);
    EXPECT_EQ(c.good, c.framesSent);
    EXPECT_EQ(c.framesSent, 300u * rig.poller.PlannedEntries());
}

} // namespace
