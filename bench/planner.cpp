// ReCreatReadVarList over generated variable lists, in both station modes.
#include "support.h"

#include <benchmark/benchmark.h>
#include <map>
#include <utility>

using bench::Drv;

namespace {

// The benchmark library may enter Plan several times for one argument while it settles the
// iteration count, so each list is generated once and kept under its (n, perStation) pair. The
// returned reference stays valid when other lists are added, because std::map does not move its
// nodes.
const QList<ReadVarItem> &Variables(int n, bool perStation) {
    static std::map<std::pair<int, bool>, QList<ReadVarItem>> cache;
    auto it = cache.find({n, perStation});
    if (it == cache.end())
        it = cache.emplace(std::make_pair(n, perStation), bench::GenerateVariables(n, perStation)).first;
    return it->second;
}

void Plan(benchmark::State &state, bool perStation) {
    const int n = static_cast<int>(state.range(0));
    // The exported call takes a non-const list, so it gets this copy and the cached list stays as
    // generated.
    QList<ReadVarItem> items = Variables(n, perStation);
    bench::Configure(perStation, ComModeImageOnly);
    int entries = 0;
    for (auto _ : state) {
        entries = Drv().ReCreatReadVarList(&items);
        benchmark::DoNotOptimize(entries);
    }
    state.counters["entries"] = entries;
    state.SetComplexityN(n);
}

} // namespace

void RegisterPlannerBenchmarks() {
    for (bool perStation : {false, true}) {
        benchmark::RegisterBenchmark(perStation ? "plan/station" : "plan/default", Plan, perStation)
            ->Arg(1000)
            ->Arg(10000)
            ->Arg(100000)
            ->Unit(benchmark::kMillisecond)
            ->Complexity(benchmark::oNLogN);
    }
    // Leave an empty cyclic list behind.
    static QList<ReadVarItem> none;
    Drv().ReCreatReadVarList(&none);
}
