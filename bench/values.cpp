// GetRegisterData and SetRegisterData (comMode 0: image only) of 64
// registers: in the per-station mode with 1000 and 100000 records in the
// extension table, and in the default-station store for reference.
#include "support.h"

#include <benchmark/benchmark.h>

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
    bench::Configure(perStation, 0);
    const int records = perStation ? bench::FillExtTable(static_cast<int>(state.range(0))) : 0;
    QByteArray data;
    int ok = 1;
    for (auto _ : state) {
        ok &= GetRegisterData(nullptr, AreaD, Address(), 1, data, 64);
        benchmark::DoNotOptimize(data.constData());
    }
    if (!ok || data.size() != 128) state.SkipWithError("read failed");
    state.counters["records"] = records;
}

void Set(benchmark::State &state, bool perStation) {
    bench::Configure(perStation, 0);
    const int records = perStation ? bench::FillExtTable(static_cast<int>(state.range(0))) : 0;
    QByteArray data(128, '\x5A');
    int ok = 1;
    for (auto _ : state) {
        ok &= SetRegisterData(VarName(), AreaD, Address(), 1, data, 64, 0, 0);
        benchmark::ClobberMemory();
    }
    if (!ok) state.SkipWithError("write failed");
    state.counters["records"] = records;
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
}
