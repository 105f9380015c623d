// Fault soak: fbpoll's exchange loop and the loaded driver against the
// in-process fbsim on a virtual serial line, with replies dropped,
// corrupted, truncated, misaddressed, refused, delayed past the timeout,
// sent byte by byte and wrapped in noise, each at a few percent. The host
// side polls a cyclic list over ten areas, writes registers, points and
// counters, and asks for one-shot reads, all on the exchange thread.
//
// Checked while the faults run, after every exchange: no polled value in
// the image is one the PLC never held and no write carried; a completed
// write is in the PLC's memory. Checked at the end: every write reached
// the PLC, or was refused by it (a sound error reply: reported, never
// retried, and nothing else dropped), or was abandoned itself, or was
// purged by an abandonment that
// came after it was queued and before the next write was sent (each
// counted); every one-shot read was called back exactly once. Then the
// faults stop: every following exchange succeeds, and after a full cycle
// the image holds exactly the PLC's memory.
//
// FATEKFB_SOAK_EXCHANGES sets the number of exchanges under faults
// (default 20000; make soak runs a million), FATEKFB_SOAK_SEED the seed of
// the faults and of the host's choices, FATEKFB_SOAK_DELAY_MS and
// FATEKFB_SOAK_JITTER_MS the delay of a delayed reply (300 +/- 250 ms).
#include "host/core/driver_api.h"
#include "host/core/exchange.h"
#include "host/core/sim_transport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <vector>

namespace {

using fbhost::ExchangeStep;

long long EnvNumber(const char *name, long long fallback) {
    const char *s = std::getenv(name);
    return s && *s ? std::atoll(s) : fallback;
}

uint64_t SoakExchanges() {
    const long long v = EnvNumber("FATEKFB_SOAK_EXCHANGES", 20000);
    return v > 0 ? static_cast<uint64_t>(v) : 20000;
}

// A polled variable, as the host lists it and as fbsim names its elements.
struct Var {
    int area;
    const char *prefix; // fbsim's element name prefix
    int first;          // element number (DRC: the counter number)
    int count;          // host units
    bool written;       // the host writes into it
};

const Var kVars[] = {
    {AreaR, "R", 0, 64, false},   {AreaD, "D", 0, 60, false},   {AreaD, "D", 100, 40, true},
    {AreaX, "X", 0, 32, false},   {AreaM, "M", 0, 64, true},    {AreaS, "S", 16, 20, false},
    {AreaT, "T", 0, 32, false},   {AreaC, "C", 0, 16, false},   {AreaRT, "RT", 0, 8, false},
    {AreaRC, "RC", 10, 6, false}, {AreaF, "F", 100, 10, false}, {AreaDRC, "DRC", 200, 8, true},
};

int Elements(const Var &v) {
    return v.area == AreaDRC ? v.count / 2 : v.count;
}
int Width(int area) {
    return area <= AreaC ? 1 : area == AreaDRC ? 4 : 2;
}

// A write the host made, by target (one pending write per target at a time).
struct Write {
    int area;
    int element; // element number (DRC: counter number)
    uint32_t value;
    uint64_t queuedAt; // exchange steps done when it was queued
    bool framed = false;
    bool completed = false;
    bool refused = false;
    bool abandoned = false;
    uint64_t framedAt = 0;
};

// A refusal: the 9 bytes of a reply without data, STX, the request's station
// and command, an error character other than "0", a right checksum, ETX.
bool IsRefusal(const QByteArray &request, const QByteArray &collected) {
    const QByteArray r = fbhost::Exchanger::CutReply(collected, 0);
    if (r.size() != 9 || request.size() < 5 || r.at(0) != '\x02' || r.at(8) != '\x03' || r.at(5) == '0')
        return false;
    if (r.mid(1, 4) != request.mid(1, 4)) return false;
    unsigned sum = 0;
    for (int i = 0; i < 6; ++i)
        sum += static_cast<uint8_t>(r.at(i));
    bool ok = false;
    return r.mid(6, 2).toUInt(&ok, 16) == (sum & 0xFF) && ok;
}

struct Soak {
    fbhost::DriverApi api;
    std::unique_ptr<fbhost::SimTransport> link;
    std::unique_ptr<fbhost::Exchanger> ex;
    ComInfo info{};
    std::mt19937 rng{static_cast<uint32_t>(EnvNumber("FATEKFB_SOAK_SEED", 1))};

    std::vector<Write> writes;
    std::map<std::pair<int, int>, size_t> lastWrite;           // target -> index in writes
    std::map<std::pair<int, int>, std::set<uint32_t>> carried; // element -> values writes carried
    std::map<std::pair<int, int>, uint32_t> initial;           // element -> PLC value at the start
    std::vector<uint64_t> abandonedAt;                         // step numbers of abandonments
    uint64_t refusals = 0;                                     // requests the PLC refused
    QByteArray lastRequest, lastReply;                         // as the last exchange sent and collected them
    uint64_t steps = 0;

    std::map<int, std::vector<int>> callbacks; // ownerItem -> statuses
    std::set<int> onceIssued;
    uint64_t imageChecks = 0;

    static Soak *current;
    static int OnCallback(int32_t, int32_t, int32_t ownerItem, int32_t status) {
        current->callbacks[ownerItem].push_back(status);
        return 0;
    }

    uint32_t Plc(const char *prefix, int n) {
        uint32_t v = 0;
        EXPECT_TRUE(link->Sim().Read(1, QString("%1%2").arg(prefix).arg(n), v)) << prefix << n;
        return v;
    }

    bool Setup() {
        QString error;
        if (!api.Load(FATEKFB_LIBRARY_PATH, &error)) {
            ADD_FAILURE() << error.toStdString();
            return false;
        }
        fbsim::Config config;
        config.seed = static_cast<uint64_t>(EnvNumber("FATEKFB_SOAK_SEED", 1)) * 7919 + 11;
        link = std::make_unique<fbhost::SimTransport>(config, fbhost::SimTransport::Clock::Virtual, 1.04);
        if (!link->Open(&error)) {
            ADD_FAILURE() << error.toStdString();
            return false;
        }
        ex = std::make_unique<fbhost::Exchanger>(api, *link);
        ex->SetFrameLog([this](const fbhost::FrameEvent &e) {
            (e.direction == fbhost::FrameDirection::In ? lastReply : lastRequest) = e.bytes;
        });

        // The PLC's memory: a value of its own in every polled element.
        for (const Var &v : kVars) {
            for (int e = 0; e < Elements(v); ++e) {
                const int n = v.first + e;
                uint32_t value = v.area <= AreaC ? (rng() % 3 == 0) : rng() & 0xFFFF;
                if (v.area == AreaDRC) value = rng();
                EXPECT_TRUE(link->Sim().Write(1, QString("%1%2").arg(v.prefix).arg(n), value))
                    << v.prefix << n;
                initial[{v.area, n}] = value;
            }
        }

        info.maxUnitsPerFrame = 32;
        info.defaultStation = 1;
        info.retryLimit = 2;
        info.linkId = 1;
        info.comMode = ComModeToPlc;
        api.SetComInfo(&info);
        current = this;
        api.RegistCallBackFuncIntf(&Soak::OnCallback, 0);

        QList<ReadVarItem> items;
        for (const Var &v : kVars) {
            ReadVarItem item;
            item.areaType = static_cast<uint8_t>(v.area);
            item.addressText = QString::number(v.first);
            item.nameText = QString::fromLatin1(v.prefix);
            item.count = v.count;
            items.append(item);
        }
        return api.ReCreatReadVarList(&items) > 0;
    }

    void SetFaults(double p) {
        fbsim::FaultConfig f;
        f.drop.probability = p;
        f.corrupt.probability = p;
        f.truncate.probability = p;
        f.wrongStation.probability = p;
        f.errorCode.probability = p;
        f.delay.probability = p;
        f.byteByByte.probability = p;
        f.garbageBefore.probability = p;
        f.garbageAfter.probability = p;
        // Delays from 50 to 550 ms: some replies come within the reply
        // timeout (at least 300 ms here), many after it but before the
        // host's settle time (as long again) has passed.
        f.delayMs = static_cast<int>(EnvNumber("FATEKFB_SOAK_DELAY_MS", 300));
        f.jitterMs = static_cast<int>(EnvNumber("FATEKFB_SOAK_JITTER_MS", 250));
        link->Sim().SetFaults(f);
    }

    // A target is free once its last write is settled: completed, refused,
    // abandoned, or swept by an abandonment after it was queued.
    bool Free(int area, int element) const {
        const auto it = lastWrite.find({area, element});
        if (it == lastWrite.end()) return true;
        const Write &w = writes[it->second];
        return w.completed || w.refused || w.abandoned ||
               (!abandonedAt.empty() && abandonedAt.back() > w.queuedAt);
    }

    void HostWrites() {
        const unsigned r = rng() % 100;
        QString name = QStringLiteral("w");
        QByteArray data;
        Write w{};
        w.queuedAt = steps;
        if (r < 15) { // a D register
            w.area = AreaD;
            w.element = 100 + static_cast<int>(rng() % 40);
            w.value = rng() & 0xFFFF;
            data.append(static_cast<char>(w.value & 0xFF)).append(static_cast<char>(w.value >> 8));
        } else if (r < 20) { // an M point
            w.area = AreaM;
            w.element = static_cast<int>(rng() % 64);
            w.value = rng() & 1;
            data.append(static_cast<char>(w.value));
        } else if (r < 22) { // a DRC counter
            w.area = AreaDRC;
            w.element = 200 + static_cast<int>(rng() % 4);
            w.value = rng();
            for (int b = 0; b < 4; ++b)
                data.append(static_cast<char>(w.value >> (8 * b)));
        } else {
            return;
        }
        if (!Free(w.area, w.element)) return;
        QString address = QString::number(w.element);
        const int units = w.area == AreaDRC ? 2 : 1;
        const int result = api.SetRegisterData(name, w.area, address, 1, data, units, 0, 0);
        ASSERT_GT(result, 0) << "write refused";
        lastWrite[{w.area, w.element}] = writes.size();
        carried[{w.area, w.element}].insert(w.value);
        writes.push_back(w);
    }

    void HostOnceReads() {
        if (rng() % 40 != 0) return;
        const Var &v = kVars[rng() % 4];
        VarInfo once;
        once.ownerId = 2;
        once.ownerItem = static_cast<int>(onceIssued.size());
        once.linkId = info.linkId;
        once.areaType = v.area;
        once.addressText = QString::number(v.first);
        once.count = v.count;
        ASSERT_GT(api.AddListOnceReadVar(&once, 0), 0);
        onceIssued.insert(once.ownerItem);
    }

    Write *PendingFor(const VarInfo &request) {
        if (request.requestKind != RequestWrite) return nullptr;
        const int element = request.areaType == AreaDRC ? request.startIndex + 200 : request.startIndex;
        const auto it = lastWrite.find({request.areaType, element});
        return it == lastWrite.end() ? nullptr : &writes[it->second];
    }

    // One exchange, with what it did to the writes.
    ExchangeStep Step() {
        lastReply.clear();
        const ExchangeStep s = ex->Step();
        if (s.kind == ExchangeStep::Idle) return s;
        ++steps;
        // A refusal ends its request alone: it purges nothing.
        const bool refusal = s.kind == ExchangeStep::Abandoned && IsRefusal(lastRequest, lastReply);
        if (refusal) ++refusals;
        if (Write *w = PendingFor(s.request)) {
            if (!w->framed) {
                w->framed = true;
                w->framedAt = steps;
            }
            if (s.kind == ExchangeStep::Completed) {
                w->completed = true;
                const char *prefix = w->area == AreaD ? "D" : w->area == AreaM ? "M" : "DRC";
                EXPECT_EQ(Plc(prefix, w->element), w->value) << "a completed write is not in the PLC";
            }
            if (refusal)
                w->refused = true;
            else if (s.kind == ExchangeStep::Abandoned)
                w->abandoned = true;
        }
        if (s.kind == ExchangeStep::Abandoned && !refusal) abandonedAt.push_back(steps);
        return s;
    }

    // Every polled element holds 0, the PLC's first value or a value a write
    // carried; with `exact`, it holds what the PLC holds now.
    void CheckImage(bool exact) {
        ++imageChecks;
        for (const Var &v : kVars) {
            QString address = QString::number(v.first);
            QByteArray values;
            ASSERT_EQ(api.GetRegisterData(nullptr, v.area, address, 1, values, v.count), 1);
            const int width = Width(v.area);
            ASSERT_EQ(values.size(), width * Elements(v));
            for (int e = 0; e < Elements(v); ++e) {
                uint32_t got = 0;
                for (int b = width - 1; b >= 0; --b)
                    got = got << 8 | static_cast<uint8_t>(values.at(width * e + b));
                const int n = v.first + e;
                if (exact) {
                    ASSERT_EQ(got, Plc(v.prefix, n)) << v.prefix << n << " after the faults stopped";
                    continue;
                }
                if (got == 0 || got == initial[{v.area, n}]) continue;
                const auto c = carried.find({v.area, n});
                ASSERT_TRUE(c != carried.end() && c->second.count(got))
                    << v.prefix << n << " holds " << got << ", which the PLC never held and no write carried";
            }
        }
    }
};

Soak *Soak::current = nullptr;

TEST(Soak, ExchangeLoopAgainstFaults) {
    Soak soak;
    ASSERT_TRUE(soak.Setup());
    const uint64_t target = SoakExchanges();
    soak.SetFaults(0.03);

    while (soak.ex->Counters().framesSent < target) {
        soak.HostWrites();
        soak.HostOnceReads();
        if (::testing::Test::HasFatalFailure()) return;
        soak.Step();
        soak.CheckImage(false);
        if (::testing::Test::HasFatalFailure()) return;
    }
    const fbhost::ExchangeCounters underFaults = soak.ex->Counters();
    const std::map<QString, uint64_t> faults = soak.link->Sim().FaultCounts();

    // The faults stop. Whatever was pending is sent, and every exchange
    // from here on succeeds; two full cycles make the image exact.
    soak.link->Sim().SetFaults(fbsim::FaultConfig());
    const uint64_t before = soak.ex->Counters().framesSent;
    const int cycleEntries = 40;
    uint64_t clean = 0;
    while (soak.ex->Counters().framesSent < before + 3 * cycleEntries + 200) {
        const ExchangeStep s = soak.Step();
        if (s.kind == ExchangeStep::Idle) continue;
        ASSERT_EQ(s.kind, ExchangeStep::Completed)
            << "exchange " << clean << " after the faults stopped: code " << s.resultCode;
        ++clean;
    }
    soak.CheckImage(true);
    if (::testing::Test::HasFatalFailure()) return;

    // Every write: reached, refused, abandoned itself, or purged between its
    // queueing and the next write that was sent (writes are sent in order).
    size_t reached = 0, refused = 0, ownAbandoned = 0, purged = 0;
    uint64_t nextFramed = UINT64_MAX;
    std::vector<uint64_t> nextFramedAt(soak.writes.size());
    for (size_t i = soak.writes.size(); i-- > 0;) {
        nextFramedAt[i] = nextFramed;
        if (soak.writes[i].framed) nextFramed = soak.writes[i].framedAt;
    }
    for (size_t i = 0; i < soak.writes.size(); ++i) {
        const Write &w = soak.writes[i];
        if (w.completed) {
            ++reached;
        } else if (w.refused) {
            ++refused;
        } else if (w.abandoned) {
            ++ownAbandoned;
        } else {
            ASSERT_FALSE(w.framed) << "write " << i << " was sent but neither completed nor abandoned";
            bool swept = false;
            for (uint64_t a : soak.abandonedAt)
                swept = swept || (a > w.queuedAt && a < nextFramedAt[i]);
            ASSERT_TRUE(swept) << "write " << i << " was lost without an abandonment";
            ++purged;
        }
    }

    // Every one-shot read: exactly one callback.
    int done = 0, lost = 0;
    for (int item : soak.onceIssued) {
        const auto it = soak.callbacks.find(item);
        ASSERT_TRUE(it != soak.callbacks.end()) << "one-shot read " << item << " never called back";
        ASSERT_EQ(it->second.size(), 1u)
            << "one-shot read " << item << " called back " << it->second.size() << " times";
        (it->second[0] == CallbackDone ? done : lost)++;
    }
    EXPECT_EQ(soak.callbacks.size(), soak.onceIssued.size());

    uint64_t injected = 0;
    QString kinds;
    for (const auto &f : faults) {
        injected += f.second;
        kinds += QString(" %1 %2").arg(f.first).arg(f.second);
    }
    std::printf(
        "soak: %llu exchanges under faults: %llu good, %llu retried, %llu abandoned, %llu without reply\n",
        static_cast<unsigned long long>(underFaults.framesSent),
        static_cast<unsigned long long>(underFaults.good),
        static_cast<unsigned long long>(underFaults.retried),
        static_cast<unsigned long long>(underFaults.abandoned),
        static_cast<unsigned long long>(underFaults.noReply));
    std::printf("soak: %llu faults injected:%s\n", static_cast<unsigned long long>(injected),
                qPrintable(kinds));
    std::printf("soak: writes %zu: %zu reached the PLC, %zu refused, %zu abandoned themselves, %zu purged; "
                "%llu refusals\n",
                soak.writes.size(), reached, refused, ownAbandoned, purged,
                static_cast<unsigned long long>(soak.refusals));
    std::printf("soak: one-shot reads %zu: %d done, %d abandoned; %llu image checks\n",
                soak.onceIssued.size(), done, lost, static_cast<unsigned long long>(soak.imageChecks));
    std::printf("soak: %llu exchanges after the faults stopped, all good\n",
                static_cast<unsigned long long>(clean));
    EXPECT_GT(injected, target / 20) << "the faults did not strike";
    EXPECT_GT(underFaults.abandoned, 0u);
    EXPECT_GT(soak.refusals, 0u) << "no refusal: the error faults did not strike";
    EXPECT_GT(reached, 0u);
}

} // namespace
