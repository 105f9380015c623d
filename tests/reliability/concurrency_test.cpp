// Host threads against the exchange loop.
//
// One exchange thread polls a SimPlc (with replies dropped, refused,
// truncated, misaddressed or corrupted now and then) while several host
// threads call SetRegisterData, GetRegisterData, AddListOnceReadVar and
// ReCreatReadVarList through the exports. A watchdog fails the run when
// the exchange loop stops making progress (a deadlock).
//
// Afterwards, with the faults off and the lists drained:
// - every one-shot request was called back exactly once;
// - every write either reached the PLC's memory, or was refused by it (a
//   sound error reply, reported in the result and never retried), or was
//   abandoned itself (its frame failed until the retries ran out), or was
//   purged by an abandonment that ended after the write was queued, or was
//   refused whole by SetRegisterData (result 0: a flooding thread keeps
//   the write list near its 1024 entries) and never sent; the test counts
//   each kind;
// - each written target holds in the PLC the value of its last write that
//   reached it (none was reordered);
// - no value of the polled, never written R registers was ever seen in the
//   image other than 0 or the PLC's own.
// Built also with ThreadSanitizer (make test-tsan), which must stay silent.
#include "driver/internals.h"
#include "support/driver_fixture.h"
#include "support/frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

using testplc::SimPlc;

constexpr int kWriters = 3;
constexpr int kTargets = 40;          // two-register targets per writer
constexpr int kReaders = 2;           // one-shot readers
constexpr int kPolledRegisters = 200; // R0..R199, never written
constexpr int kOnceOwnerBase = 100;

uint16_t PolledValue(int r) {
    return static_cast<uint16_t>(0x3000 + 7 * r);
}
int TargetRegister(int writer, int target) {
    return 1000 * (writer + 1) + 2 * target;
}
// A write's identity, carried as its two register values (low word first).
uint32_t WriteId(int writer, uint32_t seq) {
    return static_cast<uint32_t>(writer + 1) << 24 | seq;
}

int RunSeconds() {
    const char *s = std::getenv("FATEKFB_CONCURRENCY_SECONDS");
    const int v = s ? std::atoi(s) : 0;
    return v > 0 ? v : 3;
}

// One write as the writer thread saw it.
struct WriteRecord {
    uint32_t id = 0;
    int target = 0;
    uint64_t endedAtCall = 0;   // DataCom calls finished when SetRegisterData was called
    uint64_t begunAtReturn = 0; // DataCom calls begun when it returned
    bool refusedWhole = false;  // SetRegisterData returned 0: nothing was queued
};

// State shared by the threads of one run.
struct Shared {
    std::atomic<bool> stop{false};  // host threads leave
    std::atomic<bool> drain{false}; // the exchange thread leaves once nothing is pending
    std::atomic<bool> faultsOn{true};
    std::atomic<uint64_t> dataComBegun{0};
    std::atomic<uint64_t> dataComEnded{0};
    std::atomic<uint64_t> lastAbandonBegun{0}; // begin number of the latest abandonment
    std::atomic<uint64_t> exchanges{0};
    std::atomic<int64_t> framedSeq[kWriters]; // highest write seq seen in a frame, per writer

    // Exchange thread only (read after it has been joined).
    std::unordered_map<uint32_t, uint64_t> framedAt; // id -> DataCom calls begun before its first frame
    std::unordered_set<uint32_t> reached, refused, ownAbandoned;
    std::vector<uint64_t> abandonmentEnds;
    std::map<int, uint32_t> lastReached; // first register of a target -> id of its last write carried out
    uint64_t faultsInjected = 0, abandonments = 0, refusals = 0;

    // Callbacks (exchange thread) and one-shot requests issued (readers).
    std::mutex calls;
    std::map<std::pair<int, int>, std::vector<int>> callbacks; // identity -> statuses
    std::set<std::pair<int, int>> issued;
    std::atomic<int> answered[kReaders];

    // Host threads' findings.
    std::atomic<int> badPolledValues{0};
    std::atomic<uint64_t> hostCalls{0};
    std::atomic<uint64_t> floods{0}, floodsRefused{0};

    Shared() {
        for (auto &s : framedSeq)
            s = -1;
        for (auto &a : answered)
            a = 0;
    }
};

Shared *gRun = nullptr;

bool PolledValueOk(const QByteArray &bytes, int first) {
    for (int i = 0; 2 * i + 1 < bytes.size(); ++i) {
        const uint16_t v = static_cast<uint8_t>(bytes.at(2 * i)) | static_cast<uint8_t>(bytes.at(2 * i + 1))
                                                                       << 8;
        if (v != 0 && v != PolledValue(first + i)) return false;
    }
    return true;
}

int OnCallback(int32_t, int32_t ownerId, int32_t ownerItem, int32_t status) {
    Shared &run = *gRun;
    {
        std::lock_guard<std::mutex> lock(run.calls);
        run.callbacks[{ownerId, ownerItem}].push_back(status);
    }
    const int reader = ownerId - kOnceOwnerBase;
    if (reader >= 0 && reader < kReaders) ++run.answered[reader];
    // The callback may read the image (only the image lock is free here).
    QString address = QStringLiteral("10");
    QByteArray values;
    GetRegisterData(nullptr, AreaR, address, 1, values, 4);
    if (!PolledValueOk(values, 10)) ++run.badPolledValues;
    return 0;
}

// Frame "47" for D registers: STX, station, "47", count, D + 5 digits, data.
bool ParseRegisterWrite(const QByteArray &frame, int &first, uint32_t &id) {
    if (frame.size() < 21 || frame.mid(3, 2) != "47" || frame.at(7) != 'D') return false;
    bool ok = false;
    first = frame.mid(8, 5).toInt(&ok, 10);
    if (!ok || frame.mid(5, 2) != "02") return false;
    const uint32_t lo = frame.mid(13, 4).toUInt(&ok, 16);
    if (!ok) return false;
    const uint32_t hi = frame.mid(17, 4).toUInt(&ok, 16);
    if (!ok) return false;
    id = hi << 16 | lo;
    return true;
}

bool IsAbandonment(int code) {
    return code != 0 && code != 1 && code != 100;
}

void ExchangeLoop(Shared &run, SimPlc &plc, uint32_t seed) {
    std::mt19937 rng(seed);
    const SimPlc::Fault faults[] = {SimPlc::Fault::Drop,         SimPlc::Fault::Truncate,
                                    SimPlc::Fault::BadChecksum,  SimPlc::Fault::WrongStation,
                                    SimPlc::Fault::WrongCommand, SimPlc::Fault::ErrorCode,
                                    SimPlc::Fault::ErrorReply};
    int idle = 0;
    for (;;) {
        const bool draining = run.drain.load();
        SendFrame *f = ComCommunication();
        if (!f) {
            // Two empty turns in a row: nothing is pending (one may be the
            // pause after two full bursts).
            if (draining && ++idle >= 2) break;
            std::this_thread::yield();
            continue;
        }
        idle = 0;
        const QByteArray frame = f->frameBytes;
        bool carriedOut = true;
        if (run.faultsOn.load() && rng() % 100 < 8) {
            const SimPlc::Fault fault = faults[rng() % 7];
            plc.Inject(fault);
            ++run.faultsInjected;
            carriedOut = fault != SimPlc::Fault::Drop && fault != SimPlc::Fault::ErrorCode &&
                         fault != SimPlc::Fault::ErrorReply;
        }
        QByteArray reply = plc.Answer(frame);

        int first = 0;
        uint32_t id = 0;
        const bool write = ParseRegisterWrite(frame, first, id);
        if (write) {
            run.framedAt.emplace(id, run.dataComBegun.load());
            const int writer = static_cast<int>(id >> 24) - 1;
            if (writer >= 0 && writer < kWriters)
                run.framedSeq[writer].store(static_cast<int64_t>(id & 0xFFFFFF));
            if (carriedOut) {
                run.reached.insert(id);
                run.lastReached[first] = id;
            }
        }

        const uint64_t begun = ++run.dataComBegun;
        const VarInfo *result = DataCom(&reply, reply.size());
        const int code = result->resultCode;
        const uint64_t ended = ++run.dataComEnded;
        // A refusal (9 bytes, an error character) ends its request alone:
        // nothing is purged, so it settles no other write.
        const bool refusal = reply.size() == 9 && reply.at(5) != '0';
        if (refusal && IsAbandonment(code)) {
            ++run.refusals;
            if (write) run.refused.insert(id);
        } else if (IsAbandonment(code)) {
            ++run.abandonments;
            run.abandonmentEnds.push_back(ended);
            run.lastAbandonBegun.store(begun);
            if (write) run.ownAbandoned.insert(id);
        }
        ++run.exchanges;
    }
}

void Writer(Shared &run, int writer, std::vector<WriteRecord> &out) {
    std::vector<int> lastOfTarget(kTargets, -1); // index into `out`
    QString name = QStringLiteral("w");
    for (uint32_t seq = 0; !run.stop.load(); ++seq) {
        const int target = static_cast<int>(seq % kTargets);
        // The previous write to this target must be settled (framed, or
        // swept by an abandonment that began after it was queued) so that
        // no newer write replaces a pending one in place.
        const int prev = lastOfTarget[static_cast<size_t>(target)];
        while (prev >= 0 && !run.stop.load()) {
            const WriteRecord &p = out[static_cast<size_t>(prev)];
            if (run.framedSeq[writer].load() >= static_cast<int64_t>(p.id & 0xFFFFFF) ||
                run.lastAbandonBegun.load() > p.begunAtReturn)
                break;
            std::this_thread::yield();
        }
        if (run.stop.load()) break;

        WriteRecord rec;
        rec.id = WriteId(writer, seq);
        rec.target = target;
        QByteArray data;
        for (int b = 0; b < 4; ++b)
            data.append(static_cast<char>(rec.id >> (8 * b)));
        QString address = QString::number(TargetRegister(writer, target));
        rec.endedAtCall = run.dataComEnded.load();
        const int result = SetRegisterData(name, AreaD, address, 1, data, 2, 0, 0);
        rec.begunAtReturn = run.dataComBegun.load();
        ++run.hostCalls;
        if (result < 0) {
            ADD_FAILURE() << "SetRegisterData gave " << result;
            return;
        }
        // Refused whole (the list is full): nothing of it is pending.
        rec.refusedWhole = result == 0;
        if (!rec.refusedWhole) lastOfTarget[static_cast<size_t>(target)] = static_cast<int>(out.size());
        out.push_back(rec);
    }
}

// Keeps the write list near its limit: 1020 points of M, again and again,
// each write queued whole (pending points take the new values in place)
// or refused whole.
void Flooder(Shared &run, uint32_t seed) {
    std::mt19937 rng(seed);
    QString name = QStringLiteral("flood");
    QString address = QStringLiteral("0");
    while (!run.stop.load()) {
        QByteArray data(1020, '\0');
        for (char &c : data)
            c = static_cast<char>(rng() & 1);
        const int result = SetRegisterData(name, AreaM, address, 1, data, data.size(), 0, 0);
        ++run.floods;
        if (result == 0) ++run.floodsRefused;
        ++run.hostCalls;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void OnceReader(Shared &run, int reader, int linkId, uint32_t seed) {
    std::mt19937 rng(seed);
    int issued = 0;
    for (int item = 0; !run.stop.load(); ++item) {
        while (issued - run.answered[reader].load() >= 6 && !run.stop.load())
            std::this_thread::yield();
        if (run.stop.load()) break;
        VarInfo v;
        v.ownerId = kOnceOwnerBase + reader;
        v.ownerItem = item;
        v.requestKind = RequestRead;
        v.linkId = linkId;
        v.areaType = rng() % 2 ? AreaR : AreaD;
        v.addressText = QString::number(rng() % (v.areaType == AreaR ? kPolledRegisters : 4000));
        v.count = 1 + static_cast<int>(rng() % 80);
        {
            std::lock_guard<std::mutex> lock(run.calls);
            run.issued.insert({v.ownerId, v.ownerItem});
        }
        const int size = AddListOnceReadVar(&v, 0);
        ++run.hostCalls;
        if (size <= 0) {
            ADD_FAILURE() << "AddListOnceReadVar queued nothing: " << size;
            return;
        }
        ++issued;
    }
}

void Planner(Shared &run, uint32_t seed) {
    std::mt19937 rng(seed);
    while (!run.stop.load()) {
        QList<ReadVarItem> items;
        const int n = 1 + static_cast<int>(rng() % 6);
        for (int i = 0; i < n; ++i) {
            ReadVarItem item;
            item.areaType = AreaR;
            item.addressText = QString::number(rng() % (kPolledRegisters - 40));
            item.nameText = QStringLiteral("r");
            item.count = 1 + static_cast<int>(rng() % 40);
            items.append(item);
        }
        ReCreatReadVarList(&items);
        ++run.hostCalls;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void ImageReader(Shared &run, uint32_t seed) {
    std::mt19937 rng(seed);
    while (!run.stop.load()) {
        const int first = static_cast<int>(rng() % (kPolledRegisters - 20));
        QString address = QString::number(first);
        QByteArray values;
        GetRegisterData(nullptr, AreaR, address, 1, values, 20);
        if (!PolledValueOk(values, first)) ++run.badPolledValues;
        // The written registers too: a read must never block on the link.
        QString written = QString::number(TargetRegister(static_cast<int>(rng() % kWriters), 0));
        GetRegisterData(nullptr, AreaD, written, 1, values, 2 * kTargets);
        run.hostCalls += 2;
    }
}

class Concurrency : public testplc::DriverTest {};

TEST_F(Concurrency, HostThreadsAgainstTheExchangeLoop) {
    info.retryLimit = 1;
    info.maxUnitsPerFrame = 32;
    for (int r = 0; r < kPolledRegisters; ++r)
        plc.At(1).R[static_cast<size_t>(r)] = PolledValue(r);

    Shared run;
    gRun = &run;
    RegistCallBackFuncIntf(OnCallback, 0);

    std::vector<std::vector<WriteRecord>> writes(kWriters);
    std::vector<std::thread> host;
    std::thread exchange(ExchangeLoop, std::ref(run), std::ref(plc), 7u);
    for (int w = 0; w < kWriters; ++w)
        host.emplace_back(Writer, std::ref(run), w, std::ref(writes[w]));
    for (int r = 0; r < kReaders; ++r)
        host.emplace_back(OnceReader, std::ref(run), r, info.linkId, 100u + r);
    host.emplace_back(Planner, std::ref(run), 200u);
    host.emplace_back(ImageReader, std::ref(run), 300u);
    host.emplace_back(Flooder, std::ref(run), 400u);

    // Watchdog: the exchange loop must keep moving, the whole run must end.
    std::mutex m;
    std::condition_variable cv;
    bool finished = false;
    std::thread watchdog([&] {
        uint64_t last = 0;
        int still = 0;
        std::unique_lock<std::mutex> lock(m);
        while (!cv.wait_for(lock, std::chrono::seconds(1), [&] { return finished; })) {
            const uint64_t now = run.exchanges.load();
            still = now == last ? still + 1 : 0;
            last = now;
            if (still >= 30) {
                std::fprintf(stderr,
                             "watchdog: no exchange for 30 s (%llu so far, %llu host calls): deadlock\n",
                             static_cast<unsigned long long>(now),
                             static_cast<unsigned long long>(run.hostCalls.load()));
                std::abort();
            }
        }
    });

    std::this_thread::sleep_for(std::chrono::seconds(RunSeconds()));
    // Stop the host threads first, then let the exchange thread drain the
    // lists with a healthy link.
    run.faultsOn = false;
    run.stop = true;
    for (auto &t : host)
        t.join();
    QList<ReadVarItem> none;
    ReCreatReadVarList(&none); // no cyclic reads: the lists can drain
    run.drain = true;
    exchange.join();
    {
        std::lock_guard<std::mutex> lock(m);
        finished = true;
    }
    cv.notify_all();
    watchdog.join();
    RegistCallBackFuncIntf(nullptr, 0);

    // The lists are empty: the drain ended on two empty turns.
    EXPECT_EQ(ComCommunication(), nullptr);

    // Every one-shot request: exactly one callback, with CallbackDone or CallbackAbandoned.
    int done = 0, abandoned = 0;
    for (const auto &id : run.issued) {
        const auto it = run.callbacks.find(id);
        ASSERT_NE(it, run.callbacks.end())
            << "request " << id.first << "/" << id.second << " never called back";
        ASSERT_EQ(it->second.size(), 1u)
            << "request " << id.first << "/" << id.second << " called back " << it->second.size() << " times";
        ASSERT_TRUE(it->second[0] == CallbackDone || it->second[0] == CallbackAbandoned);
        (it->second[0] == CallbackDone ? done : abandoned)++;
    }
    for (const auto &c : run.callbacks)
        EXPECT_EQ(run.issued.count(c.first), 1u) << "callback for " << c.first.first << "/" << c.first.second;

    // Every write: reached, refused, abandoned itself, or purged. Writes of one
    // writer are served in order, so a write that never got a frame must
    // have been swept by an abandonment that ended after it was queued and
    // after the frame of the writer's previous write that got one, and no
    // later than the frame of its next write that got one.
    size_t total = 0, reached = 0, refused = 0, ownAbandoned = 0, purged = 0, refusedWhole = 0;
    const std::vector<uint64_t> &ends = run.abandonmentEnds; // ascending
    for (const auto &list : writes) {
        std::vector<uint64_t> prevFramed(list.size(), 0), nextFramed(list.size(), UINT64_MAX);
        uint64_t last = 0;
        for (size_t i = 0; i < list.size(); ++i) {
            prevFramed[i] = last;
            const auto f = run.framedAt.find(list[i].id);
            if (f != run.framedAt.end()) last = f->second;
        }
        last = UINT64_MAX;
        for (size_t i = list.size(); i-- > 0;) {
            nextFramed[i] = last;
            const auto f = run.framedAt.find(list[i].id);
            if (f != run.framedAt.end()) last = f->second;
        }
        for (size_t i = 0; i < list.size(); ++i) {
            const WriteRecord &w = list[i];
            ++total;
            if (w.refusedWhole) {
                ASSERT_EQ(run.framedAt.count(w.id), 0u)
                    << "write " << std::hex << w.id << " was refused whole, yet sent";
                ++refusedWhole;
            } else if (run.reached.count(w.id)) {
                ++reached;
            } else if (run.refused.count(w.id)) {
                ++refused;
            } else if (run.framedAt.count(w.id)) {
                ASSERT_EQ(run.ownAbandoned.count(w.id), 1u)
                    << "write " << std::hex << w.id << " was sent, never carried out and not abandoned";
                ++ownAbandoned;
            } else {
                const auto a =
                    std::upper_bound(ends.begin(), ends.end(), std::max(w.endedAtCall, prevFramed[i]));
                ASSERT_TRUE(a != ends.end() && *a <= nextFramed[i])
                    << "write " << std::hex << w.id << " was lost without an abandonment";
                ++purged;
            }
        }
    }

    // The PLC holds each target's last write that reached it.
    for (int w = 0; w < kWriters; ++w) {
        for (int t = 0; t < kTargets; ++t) {
            const int r = TargetRegister(w, t);
            const auto it = run.lastReached.find(r);
            const uint32_t want = it == run.lastReached.end() ? 0 : it->second;
            const uint32_t got = plc.At(1).D[static_cast<size_t>(r)] |
                                 static_cast<uint32_t>(plc.At(1).D[static_cast<size_t>(r + 1)]) << 16;
            EXPECT_EQ(got, want) << "D" << r;
        }
    }

    EXPECT_EQ(run.badPolledValues.load(), 0) << "the image showed R values the PLC never held";

    std::printf(
        "concurrency: %llu exchanges, %llu faults injected, %llu abandonments, %llu refusals, %llu host "
        "calls\n",
        static_cast<unsigned long long>(run.exchanges.load()),
        static_cast<unsigned long long>(run.faultsInjected),
        static_cast<unsigned long long>(run.abandonments), static_cast<unsigned long long>(run.refusals),
        static_cast<unsigned long long>(run.hostCalls.load()));
    std::printf(
        "concurrency: writes %zu: %zu reached the PLC, %zu refused, %zu abandoned themselves, %zu purged, "
        "%zu refused whole\n",
        total, reached, refused, ownAbandoned, purged, refusedWhole);
    std::printf("concurrency: flooding writes %llu, %llu refused whole\n",
                static_cast<unsigned long long>(run.floods.load()),
                static_cast<unsigned long long>(run.floodsRefused.load()));
    std::printf("concurrency: one-shot requests %zu: %d done, %d abandoned\n", run.issued.size(), done,
                abandoned);
    EXPECT_GT(reached, 0u);
    EXPECT_GT(run.issued.size(), 0u);
    EXPECT_GT(run.abandonments, 0u) << "no abandonment: the faults did not exercise the purge";
    EXPECT_GT(run.refusals, 0u) << "no refusal: the faults did not exercise it";
    // The flooder keeps the list near full; whether a checked writer's own
    // write meets a full list depends on the scheduling, so either counts.
    EXPECT_GT(refusedWhole + run.floodsRefused.load(), 0u)
        << "no write was refused whole: the list never filled";
    gRun = nullptr;
}

} // namespace

namespace {

// ResultVarInfo is guarded by ListLock: DataCom fills the whole record
// under that lock, so a reader holding the lock sees one request's result,
// never the owner of one and the code of another. Requests of two owners
// take turns, one answered (ResultDone) and one left unanswered and
// abandoned (ResultNoReply + its ownerId), while another thread reads the
// record under the lock; a record filled outside the lock can be caught
// half-written, and under ThreadSanitizer it is reported as a race.
TEST(ResultRecord, ReadersUnderListLockSeeOneRequestsWholeResult) {
    auto d = std::make_unique<Fatek_FB_Series>();
    ComInfo info{};
    info.linkId = 7;
    info.maxUnitsPerFrame = 32;
    info.retryLimit = 0;
    d->HostComInfo = &info;
    constexpr int kAnswered = 5, kAbandoned = 3;
    const auto whole = [](int ownerId, int code) {
        return (ownerId == kAnswered && code == ResultDone) ||
               (ownerId == kAbandoned && code == ResultNoReply + kAbandoned) || (ownerId == 0 && code == 0);
    };
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0}, sawAnswered{0}, sawAbandoned{0};
    std::thread reader([&] {
        while (!stop.load()) {
            QMutexLocker lock(&fatek::Inside(*d).ListLock);
            const int owner = fatek::Inside(*d).ResultVarInfo.ownerId,
                      code = fatek::Inside(*d).ResultVarInfo.resultCode;
            if (!whole(owner, code)) ++torn;
            if (owner == kAnswered) ++sawAnswered;
            if (owner == kAbandoned) ++sawAbandoned;
        }
    });
    // The reply to the read of D100: station 1, "46", error "0", 1234.
    const QByteArray good = testframes::WithSum("014601234");
    int wrong = 0;
    // At least 20000 requests, and on a busy machine more, until the reader
    // has had its turns on both kinds (for at most ten seconds).
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const auto readerSawBoth = [&] { return sawAnswered.load() > 0 && sawAbandoned.load() > 0; };
    for (int i = 0; i < 20000 || (!readerSawBoth() && std::chrono::steady_clock::now() < giveUp); ++i) {
        const bool answer = i % 2 == 0;
        VarInfo once;
        once.ownerId = answer ? kAnswered : kAbandoned;
        once.linkId = info.linkId;
        once.areaType = AreaD;
        once.startIndex = 100;
        once.count = 1;
        once.station = 1;
        d->AddListOnceReadVar(once, 1);
        // A run of one-shot frames makes way for the (empty) cyclic list
        // now and then: the next call serves it.
        if (!d->ComCommunication() && !d->ComCommunication()) {
            ADD_FAILURE() << "no frame for request " << i;
            break;
        }
        const VarInfo *r = answer ? d->DataCom(good, good.size()) : d->DataCom(QByteArray(), 0);
        wrong +=
            r->ownerId != once.ownerId || r->resultCode != (answer ? ResultDone : ResultNoReply + kAbandoned);
    }
    stop.store(true);
    reader.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(torn.load(), 0) << "the record was seen half-written";
    // The reader saw the record change, or the test showed nothing.
    EXPECT_GT(sawAnswered.load(), 0);
    EXPECT_GT(sawAbandoned.load(), 0);
}

} // namespace
