// fbpoll over real links: fbsim runs as a child process and is reached over
// TCP, UDP and a pseudo-terminal, as a PLC would be.
#include "rig.h"

#include <gtest/gtest.h>

using namespace fbpoll;
using namespace hosttest;

namespace {

const QByteArray kMemory = R"({"1": {"D0": [1, 2, 3, 65535, 5, 6, 7, 8], "M3": 1, "M15": 1,
                                 "DRC200": 70000, "DRC201": 4294967295, "R5": 4242, "Y2": 1}})";

enum class Kind { Tcp, Udp, Pty };

std::unique_ptr<Transport> Connect(Kind kind, const FbsimProcess &sim) {
    QString host;
    uint16_t port = 0;
    switch (kind) {
    case Kind::Tcp:
        EXPECT_TRUE(ParseHostPort(sim.tcp, 500, &host, &port));
        return MakeTcpTransport(host, port);
    case Kind::Udp:
        EXPECT_TRUE(ParseHostPort(sim.udp, 500, &host, &port));
        return MakeUdpTransport(host, port);
    case Kind::Pty: {
        SerialSettings line; // 9600 7E1: the pty keeps its own framing
        line.device = sim.pty;
        return MakeSerialTransport(line);
    }
    }
    return nullptr;
}

QStringList Flag(Kind kind) {
    switch (kind) {
    case Kind::Tcp:
        return {"--tcp", "0"};
    case Kind::Udp:
        return {"--udp", "0"};
    case Kind::Pty:
        return {"--pty"};
    }
    return {};
}

// A floor well above fbsim's answer time, so that a busy machine does not
// turn into retries.
ExchangeSettings Patient() {
    ExchangeSettings s;
    s.timeoutFloorMs = 1000;
    return s;
}

// One link, one driver copy, one poller.
struct Host {
    Host(Kind kind, const FbsimProcess &sim, const PollConfig &poll)
        : link(Connect(kind, sim)), ex(driver.api, *link, Patient()), poller(driver.api, ex, *link, poll) {
        EXPECT_TRUE(driver.api.Loaded()) << driver.error.toStdString();
        QString error;
        opened = link->Open(&error);
        EXPECT_TRUE(opened) << error.toStdString();
        poller.Start();
    }
    ~Host() { link->Close(); }
    FreshDriver driver;
    std::unique_ptr<Transport> link;
    Exchanger ex;
    Poller poller;
    bool opened = false;
};

class Links : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        QString error;
        ASSERT_TRUE(sim.Start(Flag(GetParam()) << "--memory" << WriteMemoryFile(dir, kMemory), &error))
            << error.toStdString();
    }
    QTemporaryDir dir;
    FbsimProcess sim;
};

TEST_P(Links, CyclesShowWhatThePlcHolds) {
    PollConfig poll;
    poll.tags = Tags({"D0:8", "M0:16", "DRC200:2", "R5", "Y0:4"});
    poll.cycles = 3;
    poll.intervalMs = 0;
    Host host(GetParam(), sim, poll);
    ASSERT_TRUE(host.opened);
    std::vector<Snapshot> seen;
    host.poller.RunCycles([&](const Snapshot &s) { seen.push_back(s); });
    ASSERT_EQ(seen.size(), 3u) << sim.Log().toStdString();
    QVector<uint32_t> m(16, 0);
    m[3] = m[15] = 1;
    for (const Snapshot &s : seen) {
        EXPECT_EQ(s.tags[0].values, QVector<uint32_t>({1, 2, 3, 65535, 5, 6, 7, 8}));
        EXPECT_EQ(s.tags[1].values, m);
        EXPECT_EQ(s.tags[2].values, QVector<uint32_t>({70000, 4294967295u}));
        EXPECT_EQ(s.tags[3].values, QVector<uint32_t>({4242}));
        EXPECT_EQ(s.tags[4].values, QVector<uint32_t>({0, 0, 1, 0}));
        for (const TagValues &t : s.tags)
            EXPECT_EQ(t.status, TagValues::Ok);
    }
    const ExchangeCounters &c = host.ex.Counters();
    EXPECT_EQ(c.framesSent, 15u);
    EXPECT_EQ(c.good, 15u);
    EXPECT_EQ(c.latencyMs.size(), 15u);
}

TEST_P(Links, AWriteReachesThePlcAndReadsBack) {
    PollConfig poll;
    for (const char *text : {"D10=7,0xBEEF", "M20=1", "DRC210=100000"}) {
        WriteSpec w;
        QString error;
        ASSERT_TRUE(ParseWrite(text, &w.tag, &w.values, &error));
        poll.writes.append(w);
    }
    {
        Host host(GetParam(), sim, poll);
        ASSERT_TRUE(host.opened);
        const QVector<WriteReport> r = host.poller.RunWrites();
        ASSERT_EQ(r.size(), 3);
        for (const WriteReport &w : r)
            EXPECT_TRUE(w.written && w.readBack) << w.write.tag.text.toStdString();
        EXPECT_EQ(r[0].values.values, QVector<uint32_t>({7, 0xBEEF}));
        EXPECT_EQ(r[1].values.values, QVector<uint32_t>({1}));
        EXPECT_EQ(r[2].values.values, QVector<uint32_t>({100000}));
    }
    // A second host, with a driver whose image has never seen the write.
    PollConfig read;
    read.tags = Tags({"D10:2", "M20", "DRC210"});
    Host other(GetParam(), sim, read);
    ASSERT_TRUE(other.opened);
    const Snapshot s = other.poller.RunOnce();
    ASSERT_EQ(s.tags.size(), 3);
    EXPECT_EQ(s.tags[0].values, QVector<uint32_t>({7, 0xBEEF}));
    EXPECT_EQ(s.tags[1].values, QVector<uint32_t>({1}));
    EXPECT_EQ(s.tags[2].values, QVector<uint32_t>({100000}));
    for (const TagValues &t : s.tags)
        EXPECT_EQ(t.status, TagValues::Ok);
}

INSTANTIATE_TEST_SUITE_P(Over, Links, ::testing::Values(Kind::Tcp, Kind::Udp, Kind::Pty),
                         [](const ::testing::TestParamInfo<Kind> &i) {
                             return std::string(i.param == Kind::Tcp   ? "Tcp"
                                                : i.param == Kind::Udp ? "Udp"
                                                                       : "Pty");
                         });

TEST(Stations, APerStationListAgainstAMultiStationLine) {
    QTemporaryDir dir;
    FbsimProcess sim;
    QString error;
    ASSERT_TRUE(
        sim.Start({"--tcp", "0", "--station", "1,2,5", "--memory",
                   WriteMemoryFile(dir, R"({"1": {"D0": 11}, "2": {"D0": 22, "M7": 1}, "5": {"D0": 55}})")},
                  &error))
        << error.toStdString();
    PollConfig poll;
    poll.tags = Tags({"D0@1", "D0@2", "D0@5", "M0:8@2", "D0@9"});
    poll.cycles = 2;
    poll.intervalMs = 0;
    poll.retryLimit = 0;
    ExchangeSettings settings;
    settings.timeoutMs = 300;
    FreshDriver d;
    QString host;
    uint16_t port;
    ASSERT_TRUE(ParseHostPort(sim.tcp, 500, &host, &port));
    auto link = MakeTcpTransport(host, port);
    ASSERT_TRUE(link->Open(&error));
    Exchanger ex(d.api, *link, settings);
    Poller poller(d.api, ex, *link, poll);
    poller.Start();
    std::vector<Snapshot> seen;
    poller.RunCycles([&](const Snapshot &s) { seen.push_back(s); });
    ASSERT_EQ(seen.size(), 2u);
    const QVector<TagValues> &t = seen[1].tags;
    EXPECT_EQ(t[0].values[0], 11u);
    EXPECT_EQ(t[1].values[0], 22u);
    EXPECT_EQ(t[2].values[0], 55u);
    EXPECT_EQ(t[3].values, QVector<uint32_t>({0, 0, 0, 0, 0, 0, 0, 1}));
    // Station 9 is not on the line: its request is given up each cycle,
    // and the other stations are read all the same.
    EXPECT_EQ(t[4].status, TagValues::Never);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(t[i].status, TagValues::Ok);
    EXPECT_EQ(ex.Counters().resultCodes.at(ResultNoReply), 2u);
}

TEST(Reconnect, PollingResumesAfterThePlcRestarts) {
    QTemporaryDir dir;
    const QString memory = WriteMemoryFile(dir, R"({"1": {"D0": 5}})");
    FbsimProcess sim;
    QString error;
    ASSERT_TRUE(sim.Start({"--tcp", "0", "--memory", memory}, &error)) << error.toStdString();
    const QString address = sim.tcp;
    QString host;
    uint16_t port;
    ASSERT_TRUE(ParseHostPort(address, 500, &host, &port));

    PollConfig poll;
    poll.tags = Tags({"D0"});
    poll.cycles = 6;
    poll.intervalMs = 20;
    ExchangeSettings settings;
    settings.link.firstDelayMs = 50;
    FreshDriver d;
    auto link = MakeTcpTransport(host, port);
    ASSERT_TRUE(link->Open(&error));
    Exchanger ex(d.api, *link, settings);
    Poller poller(d.api, ex, *link, poll);
    poller.Start();
    std::vector<Snapshot> seen;
    poller.RunCycles([&](const Snapshot &s) {
        seen.push_back(s);
        if (s.cycle == 2) {
            // The PLC goes away and comes back on the same port.
            sim.Stop();
            QString e;
            ASSERT_TRUE(sim.Start({"--tcp", address, "--memory", memory}, &e)) << e.toStdString();
        }
    });
    ASSERT_EQ(seen.size(), 6u);
    for (const Snapshot &s : seen)
        EXPECT_EQ(s.tags[0].values[0], 5u) << "cycle " << s.cycle;
    EXPECT_EQ(seen.back().tags[0].status, TagValues::Ok);
    const ExchangeCounters &c = ex.Counters();
    EXPECT_GE(c.linkLosses, 1u);
    EXPECT_EQ(c.reopens, c.linkLosses);
    // The closed connection shows when the next request is about to go out:
    // that exchange and the one waiting for the back-off reach the driver
    // as failures (retried), then the reopened link answers.
    EXPECT_GE(c.resultCodes.at(ResultRetry), 1u);
    EXPECT_GE(c.notSent, 1u);
}

} // namespace

namespace {

// Faults fbsim injects on the first requests, over TCP with real timeouts.
// A broken reply (drop, corrupt, truncate on the first three requests) is
// retried twice and the request given up with the fault's code; an error
// reply refuses the request, which the driver ends at once (71, no retry).
// Either way the next cycle reads the tag as if nothing had happened.
struct WireFault {
    const char *fault;
    int count;   // requests the fault strikes, from the first on
    int code;    // result code of the request given up or refused
    int frames;  // frames sent over both cycles
    int retries; // exchanges that ended with 0 (retry)
};

class WireFaults : public ::testing::TestWithParam<WireFault> {};

TEST_P(WireFaults, EndTheRequestAndTheNextCycleReads) {
    const WireFault &f = GetParam();
    QTemporaryDir dir;
    FbsimProcess sim;
    QString error;
    ASSERT_TRUE(sim.Start({"--tcp", "0", "--memory", WriteMemoryFile(dir, R"({"1": {"D0": [5, 6]}})"),
                           "--fault", QString("%1:after=0,count=%2").arg(f.fault).arg(f.count)},
                          &error))
        << error.toStdString();
    PollConfig poll;
    poll.tags = Tags({"D0:2"});
    poll.cycles = 2;
    poll.intervalMs = 0;
    ExchangeSettings settings;
    settings.timeoutMs = 400; // ample for fbsim on a busy machine
    FreshDriver d;
    QString host;
    uint16_t port;
    ASSERT_TRUE(ParseHostPort(sim.tcp, 500, &host, &port));
    auto link = MakeTcpTransport(host, port);
    ASSERT_TRUE(link->Open(&error));
    Exchanger ex(d.api, *link, settings);
    Poller poller(d.api, ex, *link, poll);
    poller.Start();
    std::vector<Snapshot> seen;
    poller.RunCycles([&](const Snapshot &s) { seen.push_back(s); });
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].tags[0].status, TagValues::Never);
    EXPECT_EQ(seen[1].tags[0].status, TagValues::Ok);
    EXPECT_EQ(seen[1].tags[0].values, QVector<uint32_t>({5, 6}));
    const ExchangeCounters &c = ex.Counters();
    EXPECT_EQ(c.framesSent, static_cast<uint64_t>(f.frames));
    if (f.retries == 0)
        EXPECT_EQ(c.resultCodes.count(ResultRetry), 0u);
    else
        EXPECT_EQ(c.resultCodes.at(ResultRetry), static_cast<uint64_t>(f.retries));
    EXPECT_EQ(c.resultCodes.at(f.code), 1u);
    EXPECT_EQ(c.resultCodes.at(ResultDone), 1u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, WireFaults,
                         ::testing::Values(WireFault{"drop", 3, ResultNoReply, 4, 2},
                                           WireFault{"corrupt", 3, ResultBadReply, 4, 2},
                                           WireFault{"truncate", 3, ResultBadReply, 4, 2},
                                           WireFault{"error", 1, ResultBadReply, 2, 0}),
                         [](const ::testing::TestParamInfo<WireFault> &i) {
                             return std::string(i.param.fault);
                         });

TEST(LateOverTcp, TheLateReplyIsDroppedAndTheNextIsFresh) {
    QTemporaryDir dir;
    FbsimProcess sim;
    QString error;
    ASSERT_TRUE(sim.Start({"--tcp", "0", "--memory", WriteMemoryFile(dir, R"({"1": {"D0": 5}})"), "--fault",
                           "delay:after=0,count=1,ms=600"},
                          &error))
        << error.toStdString();
    PollConfig poll;
    poll.tags = Tags({"D0"});
    poll.cycles = 2;
    poll.intervalMs = 0;
    poll.retryLimit = 0;
    ExchangeSettings settings;
    settings.timeoutMs = 400;
    FreshDriver d;
    QString host;
    uint16_t port;
    ASSERT_TRUE(ParseHostPort(sim.tcp, 500, &host, &port));
    auto link = MakeTcpTransport(host, port);
    ASSERT_TRUE(link->Open(&error));
    Exchanger ex(d.api, *link, settings);
    std::vector<FrameEvent> frames;
    ex.SetFrameLog([&](const FrameEvent &e) { frames.push_back(e); });
    Poller poller(d.api, ex, *link, poll);
    poller.Start();
    std::vector<Snapshot> seen;
    poller.RunCycles([&](const Snapshot &s) { seen.push_back(s); });
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].tags[0].values[0], 5u);
    // The second request waits until the late reply has come and gone: sent
    // at once, it would have had the late reply for its own.
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[2].direction, FrameDirection::Out);
    EXPECT_GE(frames[2].timeMs - frames[0].timeMs, 600.0);
    EXPECT_EQ(frames[3].bytes.size(), 13);
    const ExchangeCounters &c = ex.Counters();
    EXPECT_EQ(c.resultCodes.at(ResultNoReply), 1u);
    EXPECT_EQ(c.good, 1u);
    // The first reply (13 bytes), come 200 ms after its timeout, went to
    // waste; the second request got its own.
    EXPECT_EQ(c.discardedBytes, 13u);
}

} // namespace
