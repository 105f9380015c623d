// Fault injection: each kind's effect on the reply, schedules, probabilities
// under a seed, counters, the log and switching faults at run time.
#include "../support/frames.h"
#include "fbsim.h"

#include <QStringList>
#include <algorithm>
#include <gtest/gtest.h>
#include <set>

using fbsim::Config;
using fbsim::FaultConfig;
using fbsim::FaultRule;
using fbsim::Response;
using fbsim::Simulator;
using testframes::Fatek;

namespace {

const QByteArray Request = Fatek("0140C7");
const QByteArray Normal = Fatek("0140000000017");

FaultRule Every(int n) {
    FaultRule r;
    r.every = n;
    return r;
}

// Sends `n` gist-status requests and returns the replies.
std::vector<Response> Ask(Simulator &sim, int n) {
    std::vector<Response> out;
    for (int i = 0; i < n; ++i)
        out.push_back(sim.Handle(Request));
    return out;
}

TEST(Faults, NoneByDefault) {
    Simulator sim{Config{}};
    for (const Response &r : Ask(sim, 20)) {
        EXPECT_EQ(r.bytes, Normal);
        EXPECT_EQ(r.delayMs, 0);
        EXPECT_FALSE(r.byteByByte);
    }
    EXPECT_TRUE(sim.FaultCounts().empty());
}

TEST(Faults, DropEverySecond) {
    Config c;
    c.faults.drop = Every(2);
    Simulator sim{c};
    const auto r = Ask(sim, 4);
    EXPECT_EQ(r[0].bytes, Normal);
    EXPECT_TRUE(r[1].bytes.isEmpty());
    EXPECT_EQ(r[2].bytes, Normal);
    EXPECT_TRUE(r[3].bytes.isEmpty());
    EXPECT_EQ(sim.FaultCounts().at("drop"), 2u);
}

TEST(Faults, CorruptChangesOneChecksumDigit) {
    Config c;
    c.faults.corrupt = Every(1);
    Simulator sim{c};
    for (const Response &r : Ask(sim, 30)) {
        ASSERT_EQ(r.bytes.size(), Normal.size());
        EXPECT_EQ(r.bytes.left(12), Normal.left(12));
        EXPECT_EQ(r.bytes.right(1), Normal.right(1));
        const bool first = r.bytes[12] != Normal[12], second = r.bytes[13] != Normal[13];
        EXPECT_TRUE(first != second) << r.bytes.constData();
        EXPECT_TRUE(QByteArray("0123456789ABCDEF").contains(r.bytes[first ? 12 : 13]));
    }
}

TEST(Faults, TruncateLeavesAShorterPrefix) {
    Config c;
    c.faults.truncate = Every(1);
    Simulator sim{c};
    for (const Response &r : Ask(sim, 30)) {
        EXPECT_GE(r.bytes.size(), 1);
        EXPECT_LT(r.bytes.size(), Normal.size());
        EXPECT_TRUE(Normal.startsWith(r.bytes));
    }
}

TEST(Faults, WrongStationAndErrorCode) {
    Config c;
    c.faults.wrongStation = Every(1);
    Simulator wrong{c};
    EXPECT_EQ(wrong.Handle(Request).bytes, Fatek("0240000000018"));

    Config e;
    e.faults.errorCode = Every(1);
    e.faults.errorChar = 'A';
    Simulator error{e};
    EXPECT_EQ(error.Handle(Request).bytes, Fatek("0140A08"));
    // A PLC that answers with an error has refused the request: M5 stays off.
    EXPECT_TRUE(error.Handle(Fatek("01423M00050E")).bytes == Fatek("0142A0A"));
    uint32_t v = 1;
    EXPECT_TRUE(error.Read(1, "M5", v));
    EXPECT_EQ(v, 0u);
}

TEST(Faults, DelayWithJitterStaysInBounds) {
    Config c;
    c.faults.delay = Every(1);
    c.faults.delayMs = 50;
    c.faults.jitterMs = 10;
    Simulator sim{c};
    std::set<int> seen;
    for (const Response &r : Ask(sim, 200)) {
        EXPECT_EQ(r.bytes, Normal);
        EXPECT_GE(r.delayMs, 40);
        EXPECT_LE(r.delayMs, 60);
        seen.insert(r.delayMs);
    }
    EXPECT_GT(seen.size(), 10u);
}

TEST(Faults, ByteByByteAndGarbage) {
    Config c;
    c.faults.byteByByte = Every(1);
    c.faults.byteGapMs = 3;
    c.faults.garbageBefore = Every(2);
    c.faults.garbageAfter = Every(3);
    c.faults.garbageLength = 5;
    Simulator sim{c};
    const auto r = Ask(sim, 6);
    for (const Response &x : r) {
        EXPECT_TRUE(x.byteByByte);
        EXPECT_EQ(x.byteGapMs, 3);
    }
    EXPECT_EQ(r[0].bytes, Normal);
    EXPECT_EQ(r[1].bytes.size(), Normal.size() + 5);
    EXPECT_TRUE(r[1].bytes.endsWith(Normal));
    EXPECT_EQ(r[2].bytes.size(), Normal.size() + 5);
    EXPECT_TRUE(r[2].bytes.startsWith(Normal));
    EXPECT_EQ(r[5].bytes.size(), Normal.size() + 10);
    EXPECT_EQ(r[5].bytes.mid(5, Normal.size()), Normal);
    // The noise holds no STX or ETX, so a reader that skips to STX finds the reply.
    for (const Response &x : r)
        EXPECT_EQ(x.bytes.count('\x02'), 1) << x.bytes.toHex().constData();
}

TEST(Faults, ScheduleAfterMForN) {
    Config c;
    c.faults.drop.after = 3;
    c.faults.drop.count = 2;
    Simulator sim{c};
    const auto r = Ask(sim, 8);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(r[size_t(i)].bytes.isEmpty(), i == 3 || i == 4) << "request " << i + 1;
}

TEST(Faults, OnlyAnsweredRequestsAreCounted) {
    Config c;
    c.faults.drop = Every(2);
    Simulator sim{c};
    EXPECT_EQ(sim.Handle(Request).bytes, Normal);
    sim.Handle(Fatek("0240C8"));         // another station
    sim.Handle(Fatek("014602D0010065")); // bad checksum
    EXPECT_TRUE(sim.Handle(Request).bytes.isEmpty());
}

std::vector<bool> DropPattern(uint64_t seed, int n) {
    Config c;
    c.seed = seed;
    c.faults.drop.probability = 0.3;
    Simulator sim{c};
    std::vector<bool> out;
    for (const Response &r : Ask(sim, n))
        out.push_back(r.bytes.isEmpty());
    return out;
}

TEST(Faults, ProbabilityIsDeterministicUnderASeed) {
    const auto a = DropPattern(7, 1000), b = DropPattern(7, 1000), other = DropPattern(8, 1000);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, other);
    const auto drops = std::count(a.begin(), a.end(), true);
    EXPECT_GT(drops, 230);
    EXPECT_LT(drops, 370);
}

TEST(Faults, EveryFaultIsLoggedAndCounted) {
    Config c;
    c.faults.corrupt = Every(2);
    c.faults.delay = Every(3);
    Simulator sim{c};
    QStringList log;
    sim.SetLogSink([&](const QString &line) { log << line; });
    Ask(sim, 6);
    const auto counts = sim.FaultCounts();
    EXPECT_EQ(counts.at("corrupt"), 3u);
    EXPECT_EQ(counts.at("delay"), 2u);
    EXPECT_EQ(counts.count("drop"), 0u);
    ASSERT_EQ(log.size(), 5);
    EXPECT_TRUE(log[0].contains("corrupt") && log[0].contains("request 2")) << log[0].toStdString();
    EXPECT_TRUE(log[1].contains("delay") && log[1].contains("request 3")) << log[1].toStdString();
}

TEST(Faults, SwitchedOffAtRunTime) {
    Config c;
    c.faults.drop = Every(1);
    Simulator sim{c};
    EXPECT_TRUE(sim.Handle(Request).bytes.isEmpty());
    sim.SetFaults(FaultConfig{});
    EXPECT_EQ(sim.Handle(Request).bytes, Normal);
    EXPECT_EQ(sim.FaultCounts().at("drop"), 1u);
}

} // namespace
