// The timed benchmarks, registered in a fixed order: the driver is one
// object per process, and the extension table only ever grows, so the
// value-access benchmarks run last and from the smaller table to the larger.
//
//   fatekfb_bench --library build/x86_64/libfatekfb.so [Google Benchmark options]
#include "driver.h"

#include <benchmark/benchmark.h>

void RegisterExchangeBenchmarks();
void RegisterPlannerBenchmarks();
void RegisterValueBenchmarks();

int main(int argc, char **argv) {
    bench::LoadDriverFromArgs(argc, argv);
    benchmark::AddCustomContext("library", bench::Drv().path);
    RegisterExchangeBenchmarks();
    RegisterPlannerBenchmarks();
    RegisterValueBenchmarks();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
