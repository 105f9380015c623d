// GetRegisterData and SetRegisterData (ComModeImageOnly: image only) of 64
// registers. Per-station mode: the same window D100..D163 of station 1
// with 1000 and 100000 records in the extension table, then random
// 64-register windows over the whole 100000-record table, hot (one call
// after the other) and cold (every call after touching a buffer larger
// than the last-level cache). The default-station store for reference.
#include "support.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <vector>

using bench::Drv;

namespace {

QString &VarName() {
    static QString s = QStringLiteral("recipe");
    return s;
}
QString &Address() {
    static QString s = QStringLiteral("100");
    return s;
}

void Get(benchmark::State &state, bool perStation) {
    bench::Configure(perStation, ComModeImageOnly);
    const int records = perStation ? bench::FillExtTable(static_cast<int>(state.range(0))) : 0;
    QByteArray data;
    int ok = 1;
    for (auto _ : state) {
        ok &= Drv().GetRegisterData(nullptr, AreaD, Address(), 1, data, 64);
        benchmark::DoNotOptimize(data.constData());
    }
    if (!ok || data.size() != 128) state.SkipWithError("read failed");
    state.counters["records"] = records;
}

void Set(benchmark::State &state, bool perStation) {
    bench::Configure(perStation, ComModeImageOnly);
    const int records = perStation ? bench::FillExtTable(static_cast<int>(state.range(0))) : 0;
    QByteArray data(128, '\x5A');
    int ok = 1;
    for (auto _ : state) {
        ok &= Drv().SetRegisterData(VarName(), AreaD, Address(), 1, data, 64, 0, 0);
        benchmark::ClobberMemory();
    }
    if (!ok) state.SkipWithError("write failed");
    state.counters["records"] = records;
}

// Random windows: 4096 of them drawn once (address texts made before the
// measurement, as a host holds its tags' texts).
constexpr int kWindows = 4096;
constexpr int kRandomRecords = 100000;

const std::vector<bench::Window> &Windows() {
    static const std::vector<bench::Window> w = bench::RandomWindows(kWindows, kRandomRecords, 64, 7);
    return w;
}

void GetRandom(benchmark::State &state) {
    bench::Configure(true, ComModeImageOnly);
    const int records = bench::FillExtTable(kRandomRecords);
    std::vector<bench::Window> w = Windows();
    QByteArray data;
    int ok = 1;
    unsigned i = 0;
    for (auto _ : state) {
        bench::Window &x = w[i++ & (kWindows - 1)];
        ok &= Drv().GetRegisterData(nullptr, x.area, x.address, x.station, data, 64);
        benchmark::DoNotOptimize(data.constData());
    }
    if (!ok || data.size() != 128) state.SkipWithError("read failed");
    state.counters["records"] = records;
}

void SetRandom(benchmark::State &state) {
    bench::Configure(true, ComModeImageOnly);
    const int records = bench::FillExtTable(kRandomRecords);
    std::vector<bench::Window> w = Windows();
    QByteArray data(128, '\x5A');
    int ok = 1;
    unsigned i = 0;
    for (auto _ : state) {
        bench::Window &x = w[i++ & (kWindows - 1)];
        ok &= Drv().SetRegisterData(VarName(), x.area, x.address, x.station, data, 64, 0, 0);
        benchmark::ClobberMemory();
    }
    if (!ok) state.SkipWithError("write failed");
    state.counters["records"] = records;
}

// Cold: every call timed alone after the caches were flushed by touching
// a buffer twice the size of the last-level cache. The figure is the
// median call, less the cost of reading the clock twice.
int ColdSamples() {
    const char *s = std::getenv("FATEKFB_BENCH_COLD_SAMPLES");
    const int n = s ? std::atoi(s) : 0;
    return n > 0 ? n : 201;
}

template <class Call> void Cold(benchmark::State &state, Call &&call) {
    using Clock = std::chrono::steady_clock;
    std::vector<bench::Window> w = Windows();
    std::vector<double> ns;
    ns.reserve(static_cast<size_t>(ColdSamples()));
    int ok = 1;
    unsigned i = 0;
    for (auto _ : state) {
        bench::FlushCaches();
        bench::Window &x = w[i++ & (kWindows - 1)];
        const auto t0 = Clock::now();
        ok &= call(x);
        const auto t1 = Clock::now();
        const double d = std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(d);
        ns.push_back(d * 1e9);
    }
    if (!ok) state.SkipWithError("call failed");
    std::sort(ns.begin(), ns.end());
    state.counters["median_ns"] = std::max(0.0, ns[ns.size() / 2] - bench::ClockPairNs());
    state.counters["records"] = kRandomRecords;
    state.counters["flush_bytes"] = static_cast<double>(bench::FlushBytes());
}

void GetCold(benchmark::State &state) {
    bench::Configure(true, ComModeImageOnly);
    bench::FillExtTable(kRandomRecords);
    QByteArray data;
    Cold(state, [&](bench::Window &x) {
        const int r = Drv().GetRegisterData(nullptr, x.area, x.address, x.station, data, 64);
        benchmark::DoNotOptimize(data.constData());
        return r == 1 && data.size() == 128;
    });
}

void SetCold(benchmark::State &state) {
    bench::Configure(true, ComModeImageOnly);
    bench::FillExtTable(kRandomRecords);
    QByteArray data(128, '\x5A');
    Cold(state, [&](bench::Window &x) {
        const int r = Drv().SetRegisterData(VarName(), x.area, x.address, x.station, data, 64, 0, 0);
        benchmark::ClobberMemory();
        return r == 1;
    });
}

// Many stations (bench::FillManyStations): one random station's D0..D63
// at a time, a lookup per call among many stations of one area.
void ManyStations(benchmark::State &state, bool write) {
    bench::Configure(true, ComModeImageOnly);
    bench::FillExtTable(kRandomRecords);
    bench::FillManyStations();
    const std::vector<int> stations = bench::RandomManyStations(kWindows, 11);
    QString address = QStringLiteral("0");
    QByteArray data(128, '\x5A');
    int ok = 1;
    unsigned i = 0;
    for (auto _ : state) {
        const int s = stations[i++ & (kWindows - 1)];
        if (write) {
            ok &= Drv().SetRegisterData(VarName(), AreaD, address, s, data, 64, 0, 0);
            benchmark::ClobberMemory();
        } else {
            ok &= Drv().GetRegisterData(nullptr, AreaD, address, s, data, 64);
            benchmark::DoNotOptimize(data.constData());
        }
    }
    if (!ok) state.SkipWithError("call failed");
    state.counters["records"] = kRandomRecords + 64 * bench::kManyStations;
    state.counters["stations"] = 5 + bench::kManyStations;
}

// New records: the time to make the records of (station, area) keys never
// seen, by image-only writes of one register of each, block after block
// (the RT, RC and F areas of every station a frame can name, which the
// benchmarks before this one leave untouched); the first and the last block
// are reported. A lookup that degrades as keys are added shows as a last
// block dearer than the first.
void NewStations(benchmark::State &state) {
    constexpr int kBlocks = 4;
    constexpr int kKeys = 3 * 256;
    constexpr int kPerBlock = kKeys / kBlocks;
    bench::Configure(true, ComModeImageOnly);
    QString address = QStringLiteral("0");
    QByteArray data(2, '\0');
    std::vector<double> ms;
    int ok = 1;
    for (auto _ : state) {
        int key = 0;
        for (int b = 0; b < kBlocks; ++b) {
            const auto t0 = std::chrono::steady_clock::now();
            for (int k = 0; k < kPerBlock; ++k, ++key) {
                const int area = key / 256 == 0 ? AreaRT : key / 256 == 1 ? AreaRC : AreaF;
                ok &= Drv().SetRegisterData(VarName(), area, address, key % 256, data, 1, 0, 0);
            }
            const auto t1 = std::chrono::steady_clock::now();
            ms.push_back(std::chrono::duration<double>(t1 - t0).count() * 1e3);
        }
    }
    if (!ok) state.SkipWithError("write failed");
    state.counters["stations_per_block"] = kPerBlock;
    state.counters["first_block_ms"] = ms.front();
    state.counters["last_block_ms"] = ms.back();
}

} // namespace

void RegisterValueBenchmarks() {
    benchmark::RegisterBenchmark("values/get64/local", Get, false)->Arg(0);
    benchmark::RegisterBenchmark("values/set64/local", Set, false)->Arg(0);
    // The table only grows: every size's pair runs before the next size.
    for (int records : {1000, 100000}) {
        benchmark::RegisterBenchmark("values/get64/station", Get, true)->Arg(records);
        benchmark::RegisterBenchmark("values/set64/station", Set, true)->Arg(records);
    }
    benchmark::RegisterBenchmark("values/get64/random", GetRandom)->Arg(kRandomRecords);
    benchmark::RegisterBenchmark("values/set64/random", SetRandom)->Arg(kRandomRecords);
    const int samples = ColdSamples();
    benchmark::RegisterBenchmark("values/get64/cold", GetCold)
        ->Arg(kRandomRecords)
        ->UseManualTime()
        ->Iterations(samples)
        ->Repetitions(1);
    benchmark::RegisterBenchmark("values/set64/cold", SetCold)
        ->Arg(kRandomRecords)
        ->UseManualTime()
        ->Iterations(samples)
        ->Repetitions(1);
    benchmark::RegisterBenchmark("values/get64/stations", ManyStations, false)->Arg(bench::kManyStations);
    benchmark::RegisterBenchmark("values/set64/stations", ManyStations, true)->Arg(bench::kManyStations);
    // Last: it adds stations for good.
    benchmark::RegisterBenchmark("values/newstations", NewStations)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(1);
}
