// The timed benchmarks, registered in a fixed order: the driver is one
// object per process, and the extension table only ever grows, so the
// value-access benchmarks run last and from the smaller table to the larger.
#include <benchmark/benchmark.h>

void RegisterExchangeBenchmarks();
void RegisterPlannerBenchmarks();
void RegisterValueBenchmarks();

int main(int argc, char **argv) {
    RegisterExchangeBenchmarks();
    RegisterPlannerBenchmarks();
    RegisterValueBenchmarks();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
