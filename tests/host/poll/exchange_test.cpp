// The exchange loop: reply framing, timeouts, stale and late input, and a
// link that breaks and comes back.
#include "rig.h"

#include <gtest/gtest.h>

using namespace fbpoll;
using namespace hosttest;

namespace {

struct CutCase {
    QByteArray collected;
    int expected;
    bool complete;
    QByteArray reply;
};

class ReplyFraming : public ::testing::TestWithParam<CutCase> {};

TEST_P(ReplyFraming, CompleteAndCut) {
    const CutCase &c = GetParam();
    EXPECT_EQ(Exchanger::ReplyIsComplete(c.collected, c.expected), c.complete)
        << c.collected.toHex().toStdString();
    EXPECT_EQ(Exchanger::CutReply(c.collected, c.expected), c.reply) << c.collected.toHex().toStdString();
}

// A write's good reply from station 1: STX "01470" checksum ETX, and the
// same with error character 4 (sums 0xFE and 0x102 by hand).
const QByteArray kWriteOk = Fatek("01470FE");
const QByteArray kWriteError = Fatek("0147402");

INSTANTIATE_TEST_SUITE_P(Table, ReplyFraming,
                         ::testing::Values(CutCase{"", 9, false, ""}, CutCase{"noise", 9, false, ""},
                                           CutCase{QByteArray("\x02"
                                                              "0147"),
                                                   9, false,
                                                   QByteArray("\x02"
                                                              "0147")},
                                           CutCase{kWriteOk, 9, true, kWriteOk},
                                           // Noise before the STX is not part of the reply.
                                           CutCase{"ab" + kWriteOk, 9, true, kWriteOk},
                                           // Surplus after the expected length is left out.
                                           CutCase{kWriteOk + "zz", 9, true, kWriteOk},
                                           // An error reply to a read ends at its ETX, long before
                                           // the 33 bytes a six-register read expects.
                                           CutCase{kWriteError, 33, true, kWriteError},
                                           // Bytes after an early ETX are not the reply.
                                           CutCase{kWriteError + "\x02"
                                                                 "01",
                                                   33, true, kWriteError},
                                           // Cut short, no ETX yet: still waiting.
                                           CutCase{kWriteOk.left(7), 9, false, kWriteOk.left(7)}));

// The echo of a request ahead of its reply: how much of what came back
// is the host's own transmission (-1: cannot be told yet).
struct EchoCase {
    const char *what;
    QByteArray collected;
    bool expectEcho;
    int echo;
};

TEST(Echo, TheHostsOwnBytesAreToldFromTheReply) {
    const QByteArray request = Fatek("0140C7");                  // 8 bytes
    const QByteArray reply = Fatek("0140000000017");             // its reply, 15 bytes
    const QByteArray damaged = request.left(3) + request.mid(4); // one byte lost on the line
    for (const EchoCase &c : {
             EchoCase{"nothing yet", "", false, -1},
             EchoCase{"the start of the echo or of the reply", request.left(5), false, -1},
             EchoCase{"the whole echo", request, false, 8},
             EchoCase{"the echo and the reply", request + reply, false, 8},
             EchoCase{"the reply alone (it parts from the request at its sixth byte)", reply, false, 0},
             EchoCase{"the reply alone, with --echo", reply, true, 0},
             EchoCase{"a damaged echo is a reply's noise without --echo", damaged + reply, false, 0},
             EchoCase{"a damaged echo, with --echo", damaged + reply, true, 7},
             EchoCase{"part of a damaged echo, with --echo", damaged.left(5), true, -1},
             EchoCase{"noise, with --echo", QByteArray("xyz") + reply, true, 0},
         }) {
        EXPECT_EQ(Exchanger::EchoLength(c.collected, request, c.expectEcho), c.echo) << c.what;
    }
}

TEST(ReplyTimeout, ScalesWithBothFramesOnTheLine) {
    FreshDriver d;
    fbsim::Config sim;
    // 9600 baud, 7E1: ten bits a character.
    SerialSettings line;
    SimTransport link(sim, SimTransport::Clock::Virtual, line.CharMs());
    EXPECT_NEAR(line.CharMs(), 1.0417, 0.0001);
    Exchanger ex(d.api, link);
    // 2 x (16 + 33) x 1.0417 ms = 102.08 ms on the line, above the floor.
    EXPECT_EQ(ex.ReplyTimeoutMs(16, 33), 250 + 103);
    EXPECT_EQ(ex.ReplyTimeoutMs(0, 0), 250);

    ExchangeSettings fixed;
    fixed.timeoutMs = 40;
    Exchanger ex2(d.api, link, fixed);
    EXPECT_EQ(ex2.ReplyTimeoutMs(16, 33), 40);

    SimTransport network(sim, SimTransport::Clock::Virtual, 0.0);
    Exchanger ex3(d.api, network);
    EXPECT_EQ(ex3.ReplyTimeoutMs(500, 500), 250);
}

TEST(ReplyTimeout, ANoReplyWaitsExactlyTheTimeout) {
    PollConfig poll;
    poll.tags = Tags({"D0"});
    poll.cycles = 1;
    poll.retryLimit = 0;
    fbsim::Config sim;
    sim.faults.drop.probability = 1.0;
    SimRig rig(poll, sim, ExchangeSettings(), 1.0);
    rig.poller.RunCycles([](const Snapshot &) {});
    // Request "0146" "01D00000" + checksum: 16 bytes; reply 9 + 4: 13.
    // 250 + 2 x (16 + 13) x 1 ms = 308 ms.
    ASSERT_EQ(rig.frames.size(), 2u);
    EXPECT_EQ(rig.frames[0].bytes.size(), 16);
    EXPECT_TRUE(rig.frames[1].note.startsWith("no reply in 308 ms")) << rig.frames[1].note.toStdString();
    EXPECT_NEAR(rig.frames[1].timeMs - rig.frames[0].timeMs, 16 + 308, 0.01);
    EXPECT_EQ(rig.ex.Counters().noReply, 1u);
    EXPECT_EQ(rig.ex.Counters().resultCodes.at(ResultNoReply), 1u);
}

// Noise after each reply: it must never reach the driver as part of the
// next reply. Given time, it is waiting when the next request goes out and
// is dropped then; sent straight away, it comes before the next reply's STX.
struct NoiseCase {
    int intervalMs;
    uint64_t discarded;
    uint64_t noise;
};

class NoiseAfterReplies : public ::testing::TestWithParam<NoiseCase> {};

TEST_P(NoiseAfterReplies, NeverReachTheDriver) {
    PollConfig poll;
    poll.tags = Tags({"D0:2"});
    poll.cycles = 3;
    poll.intervalMs = GetParam().intervalMs;
    fbsim::Config sim;
    sim.faults.garbageAfter.probability = 1.0;
    sim.faults.garbageLength = 5;
    SimRig rig(poll, sim, ExchangeSettings(), 1.0);
    ASSERT_TRUE(rig.link.Sim().Write(1, "D0", 0x1234));
    ASSERT_TRUE(rig.link.Sim().Write(1, "D1", 7));
    std::vector<Snapshot> seen;
    rig.poller.RunCycles([&](const Snapshot &s) { seen.push_back(s); });
    ASSERT_EQ(seen.size(), 3u);
    for (const Snapshot &s : seen) {
        EXPECT_EQ(s.tags[0].status, TagValues::Ok);
        EXPECT_EQ(s.tags[0].values, QVector<uint32_t>({0x1234, 7}));
    }
    const ExchangeCounters &c = rig.ex.Counters();
    EXPECT_EQ(c.good, 3u);
    EXPECT_EQ(c.retried, 0u);
    // Five noise bytes after each of the first two replies; the third's
    // are still on their way when the run ends.
    EXPECT_EQ(c.discardedBytes, GetParam().discarded);
    EXPECT_EQ(c.noiseBytes, GetParam().noise);
}

INSTANTIATE_TEST_SUITE_P(Cases, NoiseAfterReplies,
                         ::testing::Values(NoiseCase{100, 10, 0}, NoiseCase{0, 0, 10}),
                         [](const ::testing::TestParamInfo<NoiseCase> &i) {
                             return i.param.intervalMs ? std::string("WaitingAtTheNextSend")
                                                       : std::string("BeforeTheNextReply");
                         });

// A reply that comes after its timeout must not be taken for the reply to
// the next request. The simulator holds the first reply back; meanwhile D0
// changes, so a stale reply would show the old value.
struct LateCase {
    int delayMs;
    int intervalMs;
    const char *what;
};

class LateReply : public ::testing::TestWithParam<LateCase> {};

TEST_P(LateReply, IsDroppedBeforeTheNextRequest) {
    PollConfig poll;
    poll.tags = Tags({"D0"});
    poll.cycles = 2;
    poll.retryLimit = 0;
    poll.intervalMs = GetParam().intervalMs;
    fbsim::Config sim;
    sim.faults.delay.after = 0; // request 1 only
    sim.faults.delay.count = 1;
    sim.faults.delayMs = GetParam().delayMs;
    ExchangeSettings settings;
    settings.timeoutMs = 200;
    SimRig rig(poll, sim, settings, 1.0);
    ASSERT_TRUE(rig.link.Sim().Write(1, "D0", 1));

    std::vector<Snapshot> seen;
    rig.poller.RunCycles([&](const Snapshot &s) {
        seen.push_back(s);
        if (s.cycle == 1) rig.link.Sim().Write(1, "D0", 2);
    });
    ASSERT_EQ(seen.size(), 2u) << GetParam().what;
    EXPECT_EQ(seen[0].tags[0].status, TagValues::Never);
    EXPECT_EQ(seen[1].tags[0].status, TagValues::Ok);
    EXPECT_EQ(seen[1].tags[0].values[0], 2u) << GetParam().what << ": the late reply with 1 was taken";
    // The late reply (9 + 4 bytes) went to waste, and only it.
    EXPECT_EQ(rig.ex.Counters().discardedBytes, 13u) << GetParam().what;
    EXPECT_EQ(rig.ex.Counters().resultCodes.at(ResultNoReply), 1u);
    EXPECT_EQ(rig.ex.Counters().good, 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, LateReply,
                         ::testing::Values(
                             // Arrives while the loop listens for the line to go quiet.
                             LateCase{350, 0, "late within the settle"},
                             // Arrives during the pause between cycles: dropped before the next send.
                             LateCase{600, 1000, "late into the pause"}),
                         [](const ::testing::TestParamInfo<LateCase> &i) {
                             return i.param.intervalMs ? std::string("IntoThePause")
                                                       : std::string("WithinTheSettle");
                         });

// A link that breaks: every exchange it costs reaches the driver as an
// exchange with nothing received, so the driver retries and abandons as for
// a silent PLC; each one on a down link takes the reply timeout (250 ms
// here), and reopening waits its back-off in between.
TEST(LinkLoss, EveryMissedExchangeReachesTheDriver) {
    PollConfig poll;
    poll.tags = Tags({"D0", "M0:16"});
    poll.cycles = 3;
    poll.intervalMs = 0; // every pause is a down link's
    fbsim::Config sim;
    ExchangeSettings settings;
    settings.link.firstDelayMs = 100;
    settings.link.maxDelayMs = 1000;
    FreshDriver d;
    SimTransport inner(sim, SimTransport::Clock::Virtual, 0.0);
    FlakyLink link(inner);
    QString error;
    ASSERT_TRUE(link.Open(&error));
    link.failSends = {2};
    link.failOpens = 2;
    Exchanger ex(d.api, link, settings);
    std::vector<QString> notices;
    ex.SetNotice([&](const QString &n) { notices.push_back(n); });
    Poller poller(d.api, ex, link, poll);
    poller.Start();
    ASSERT_TRUE(inner.Sim().Write(1, "D0", 42));
    ASSERT_TRUE(inner.Sim().Write(1, "M3", 1));

    std::vector<Snapshot> seen;
    poller.RunCycles([&](const Snapshot &s) { seen.push_back(s); });
    ASSERT_EQ(seen.size(), 3u);
    // Cycle 1 (M before D): M0:16 read, then D0's send breaks the link;
    // two exchanges on the down link (the first comes before the back-off
    // has passed, the second's reopen is refused) and the driver abandons it.
    EXPECT_EQ(seen[0].tags[1].status, TagValues::Ok);
    EXPECT_EQ(seen[0].tags[0].status, TagValues::Never);
    EXPECT_EQ(seen[0].tags[0].why, "link down");
    EXPECT_FALSE(seen[0].tags[0].known[0]);
    // Cycle 2: M0:16 fails twice more (refused reopen, then the back-off),
    // goes out on the reopened link and is read; so is D0.
    for (int c = 1; c < 3; ++c) {
        EXPECT_EQ(seen[c].tags[0].status, TagValues::Ok) << "cycle " << c + 1;
        EXPECT_EQ(seen[c].tags[1].status, TagValues::Ok) << "cycle " << c + 1;
        EXPECT_EQ(seen[c].tags[0].values[0], 42u);
        EXPECT_EQ(seen[c].tags[1].values[3], 1u);
    }
    EXPECT_EQ(poller.FailedRequests(), 1);

    // Initial open, two refused, one good.
    EXPECT_EQ(link.opens, 4);
    EXPECT_EQ(link.sends, 6);
    // Four exchanges on the down link, each its 250 ms timeout.
    int waited = 0;
    for (const int p : link.pauses)
        waited += p;
    EXPECT_EQ(waited, 4 * 250);

    const ExchangeCounters &c = ex.Counters();
    EXPECT_EQ(c.linkLosses, 1u);
    EXPECT_EQ(c.reopens, 1u);
    EXPECT_EQ(c.lostInFlight, 1u);
    EXPECT_EQ(c.notSent, 4u);
    EXPECT_EQ(c.framesSent, 6u);
    EXPECT_EQ(c.exchanges, 10u);
    EXPECT_EQ(c.good, 5u);
    EXPECT_EQ(c.resultCodes.at(ResultDone), 5u);
    EXPECT_EQ(c.resultCodes.at(ResultRetry), 4u);
    EXPECT_EQ(c.resultCodes.at(ResultNoReply), 1u);
    EXPECT_EQ(c.results.at(std::make_tuple(ResultNoReply, Outcome::LinkDown, '0')), 1u);
    EXPECT_EQ(notices.size(), 4u); // lost, refused twice, reopened
}

TEST(LinkLoss, ADeadLinkEndsABoundedRun) {
    PollConfig poll;
    poll.tags = Tags({"D0"});
    poll.cycles = 2;
    poll.intervalMs = 0;
    ExchangeSettings settings;
    settings.link.firstDelayMs = 100;
    FreshDriver d;
    SimTransport inner(fbsim::Config(), SimTransport::Clock::Virtual, 0.0);
    FlakyLink link(inner);
    QString error;
    ASSERT_TRUE(link.Open(&error));
    link.failSends = {1};
    link.failOpens = 1000;
    Exchanger ex(d.api, link, settings);
    Poller poller(d.api, ex, link, poll);
    poller.Start();
    const double t0 = link.NowMs();
    std::vector<Snapshot> seen;
    poller.RunCycles([&](const Snapshot &s) { seen.push_back(s); });
    // Both cycles end: three tries each, abandoned.
    ASSERT_EQ(seen.size(), 2u);
    for (const Snapshot &s : seen) {
        EXPECT_EQ(s.tags[0].status, TagValues::Never);
        EXPECT_EQ(s.tags[0].why, "link down");
    }
    EXPECT_EQ(poller.FailedRequests(), 2);
    EXPECT_EQ(ex.Counters().resultCodes.at(ResultNoReply), 2u);
    EXPECT_EQ(ex.Counters().resultCodes.at(ResultRetry), 4u);
    // Five exchanges on the down link, 250 ms each; reopens tried at 250,
    // 500 and 1000 ms (waits 100, 200, 400 from each failure, taken at the
    // next exchange).
    EXPECT_DOUBLE_EQ(link.NowMs() - t0, 5 * 250.0);
    EXPECT_EQ(link.opens, 1 + 3);
}

TEST(LinkLoss, TheBackOffDoublesUpToItsBound) {
    PollConfig poll;
    poll.tags = Tags({"D0"});
    poll.retryLimit = 0;
    poll.intervalMs = 0;
    ExchangeSettings settings;
    settings.link.firstDelayMs = 100;
    settings.link.maxDelayMs = 1000;
    FreshDriver d;
    SimTransport inner(fbsim::Config(), SimTransport::Clock::Virtual, 0.0);
    FlakyLink link(inner);
    QString error;
    ASSERT_TRUE(link.Open(&error));
    link.failSends = {1};
    link.failOpens = 1000000;
    std::atomic<bool> stop{false};
    std::vector<double> attempts;
    Exchanger ex(d.api, link, settings);
    ex.SetStopFlag(&stop);
    ex.SetNotice([&](const QString &n) {
        if (n.contains("refused (test)")) attempts.push_back(link.NowMs());
        if (attempts.size() >= 7) stop = true;
    });
    Poller poller(d.api, ex, link, poll);
    poller.SetStopFlag(&stop);
    poller.Start();
    const double t0 = link.NowMs();
    poller.RunCycles([](const Snapshot &) {});
    ASSERT_EQ(attempts.size(), 7u);
    // Waits 100, 200, 400, 800, then 1000 for ever, each taken at the
    // first exchange (every 250 ms) after it has passed.
    const std::vector<double> expected{250, 500, 1000, 2000, 3000, 4000, 5000};
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_DOUBLE_EQ(attempts[i] - t0, expected[i]) << "attempt " << i + 1;
}

TEST(LinkLoss, AStopRequestEndsTheWaitOnADownLink) {
    PollConfig poll;
    poll.tags = Tags({"D0"});
    FreshDriver d;
    SimTransport inner(fbsim::Config(), SimTransport::Clock::Virtual, 0.0);
    FlakyLink link(inner);
    QString error;
    ASSERT_TRUE(link.Open(&error));
    link.failSends = {1};
    link.failOpens = 1000000;
    std::atomic<bool> stop{false};
    Exchanger ex(d.api, link);
    ex.SetStopFlag(&stop);
    ex.SetNotice([&](const QString &) {
        if (link.opens >= 5) stop = true;
    });
    Poller poller(d.api, ex, link, poll);
    poller.SetStopFlag(&stop);
    poller.Start();
    poller.RunCycles([](const Snapshot &) {});
    EXPECT_TRUE(stop.load());
    EXPECT_EQ(link.opens, 1 + 4);
}

} // namespace

namespace {

// A poll that runs for months must not keep every latency sample: past the
// kept number the samples are a uniform sample of that size, while the count
// and the mean still cover every reply.
TEST(LatencyRecord, KeepsABoundedSampleAndExactRunningFigures) {
    ExchangeCounters c;
    const uint64_t total = kLatencySamplesKept + 100000;
    for (uint64_t i = 0; i < total; ++i)
        RecordLatency(c, i < kLatencySamplesKept ? 1.0 : 3.0);
    EXPECT_EQ(c.latencyMs.size(), kLatencySamplesKept);
    EXPECT_EQ(LatencyReplies(c), total);
    EXPECT_NEAR(LatencyMeanMs(c), (kLatencySamplesKept * 1.0 + 100000 * 3.0) / total, 1e-9);
    // About 100000/total of the kept samples are the later ones.
    const auto later = std::count(c.latencyMs.begin(), c.latencyMs.end(), 3.0);
    const double expected = static_cast<double>(kLatencySamplesKept) * 100000 / total;
    EXPECT_GT(later, expected * 0.8);
    EXPECT_LT(later, expected * 1.2);
}

TEST(LatencyRecord, CountersFilledByHandUseTheirSamples) {
    ExchangeCounters c;
    c.latencyMs = {1.0, 2.0, 6.0};
    EXPECT_EQ(LatencyReplies(c), 3u);
    EXPECT_DOUBLE_EQ(LatencyMeanMs(c), 3.0);
}

} // namespace
